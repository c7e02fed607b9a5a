// Plays the old copy of a restart: bears the process name norvane-service,
// holds a listener on the port given (inheritable, as the services' listeners
// would be without care), then restarts into the executable given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/nvInit/nvInit.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  prctl(PR_SET_NAME, "norvane-service");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return 3;
  // As on the pool thread that serves a restart request.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  nv::base::Status st = nvInit::RestartProcess(argv[1], true);
  std::fprintf(stderr, "%s\n", st.text.c_str());
  return 1;
}
