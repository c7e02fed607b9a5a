// Precompiled header for targets that use Asio.
#pragma once
#include "base/io/asio.hpp"
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
