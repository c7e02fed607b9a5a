#include <vips/vips.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "fixture.h"
#include "filemgr/oper/thumbnail.h"
#include "filemgr/oper/vipsLib.h"

namespace {

// The thumbnail of the file at `native`, read through an open descriptor as
// the handler passes it.
base::Result<std::string> Thumb(const std::string& native, int width) {
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Status::Fail("Failed to open image");
  base::Result<std::string> out = oper::MakeThumbnail(fd, width);
  ::close(fd);
  return out;
}

class ThumbnailTest : public DriveFixture {
 protected:
  // A w x h picture of one colour, saved by its suffix (".jpg", ".png", ".gif").
  std::string Picture(const std::string& name, int w, int h, bool transparent = false) {
    VIPS_INIT("filemgr_test");
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, w, h, "bands", transparent ? 4 : 3, nullptr), 0);
    VipsImage* img = nullptr;
    // Red, and for the transparent one an alpha of 0 everywhere.
    double mul[4] = {0, 0, 0, 0};
    double add[4] = {200, 10, 10, transparent ? 0.0 : 255.0};
    EXPECT_EQ(vips_linear(black, &img, mul, add, transparent ? 4 : 3, "uchar", TRUE, nullptr), 0);
    g_object_unref(black);
    std::string path = Native(name);
    EXPECT_EQ(vips_image_write_to_file(img, path.c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(img);
    return path;
  }

  struct Decoded {
    int w = 0, h = 0;
    double r = 0, g = 0, b = 0;
  };
  static Decoded Decode(const std::string& jpeg) {
    Decoded d;
    VipsImage* img = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
    if (img == nullptr) return d;
    d.w = vips_image_get_width(img);
    d.h = vips_image_get_height(img);
    double* v = nullptr;
    int n = 0;
    if (vips_getpoint(img, &v, &n, d.w / 2, d.h / 2, nullptr) == 0 && n >= 3) {
      d.r = v[0];
      d.g = v[1];
      d.b = v[2];
      g_free(v);
    }
    g_object_unref(img);
    return d;
  }
};

TEST_F(ThumbnailTest, Sizes) {
  const std::string wide = Picture("wide.jpg", 400, 300);
  const std::string tall = Picture("tall.png", 300, 400);
  struct Case { std::string path; int width; int w; int h; };
  for (const Case& c : {Case{wide, 100, 100, 75}, {tall, 100, 100, 133}, {wide, 6, 6, 4}, {tall, 600, 600, 800}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.width));
    base::Result<std::string> jpeg = Thumb(c.path, c.width);
    ASSERT_TRUE(jpeg.ok()) << jpeg.status().text;
    EXPECT_EQ(jpeg->substr(0, 3), "\xff\xd8\xff");
    Decoded d = Decode(*jpeg);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    EXPECT_GT(d.r, 150);  // the picture, not the white canvas
    EXPECT_LT(d.g, 60);
  }
}

TEST_F(ThumbnailTest, WidthText) {
  struct Case { const char* text; int want; };
  for (const Case& c : {Case{"", 100}, {"abc", 100}, {"0", 100}, {"5", 100}, {"-7", 100}, {"6", 6}, {"12x", 100},
                        {"250", 250}, {"100000", oper::kThumbMaxWidth}, {"99999999999999", oper::kThumbMaxWidth}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(oper::ThumbnailWidth(c.text), c.want);
  }
}

TEST_F(ThumbnailTest, TransparencyShowsWhite) {
  base::Result<std::string> jpeg = Thumb(Picture("clear.png", 50, 50, true), 20);
  ASSERT_TRUE(jpeg.ok()) << jpeg.status().text;
  Decoded d = Decode(*jpeg);
  EXPECT_EQ(d.w, 20);
  EXPECT_GT(d.r, 245);
  EXPECT_GT(d.g, 245);
  EXPECT_GT(d.b, 245);
}

TEST_F(ThumbnailTest, FormatsByContent) {
  // A PNG named .jpg is still a picture; a GIF and a text named .jpg are not.
  const std::string png = Picture("real.png", 40, 20);
  std::rename(png.c_str(), Native("named.jpg").c_str());
  EXPECT_TRUE(Thumb(Native("named.jpg"), 10).ok());
  MakeFile("text.jpg", "not a picture at all");
  for (const std::string& p : {Picture("anim.gif", 40, 40), Native("text.jpg"), Native("missing.png")}) {
    SCOPED_TRACE(p);
    base::Result<std::string> r = Thumb(p, 100);
    EXPECT_EQ(r.status(), (base::Status{1, "Failed to open image"}));
  }
  // A picture so wide that the thumbnail's height rounds to nothing, or so
  // tall that the JPEG cannot hold it.
  EXPECT_EQ(Thumb(Picture("strip.png", 4000, 1), 100).status().code, 2);
  EXPECT_EQ(Thumb(Picture("pole.png", 1, 70000), 6).status(),
            (base::Status{2, "Failed to encode image"}));
}

// The library is looked up by the soname the build found; a missing library
// or one without the functions fails with a message that names it and loads
// nothing.
TEST(VipsLibTest, LoadsByName) {
  std::string error;
  std::unique_ptr<oper::VipsLib> lib = oper::LoadVipsLib(oper::VipsSoname(), &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_NE(lib->jpegsave_buffer, nullptr);
  EXPECT_NE(lib->object_unref, nullptr);
  EXPECT_EQ(lib->version(0), VIPS_MAJOR_VERSION);
  struct Case { const char* soname; const char* says; };
  for (const Case& c : {Case{"libnv-no-such-picture-library.so.1", "cannot load libnv-no-such-picture-library.so.1: "},
                        Case{"libz.so.1", "libz.so.1 has no function vips_version"}}) {
    SCOPED_TRACE(c.soname);
    std::string why;
    EXPECT_EQ(oper::LoadVipsLib(c.soname, &why), nullptr);
    EXPECT_TRUE(why.starts_with(c.says)) << why;
  }
  // The process-wide table is the loaded, initialised library.
  EXPECT_NE(oper::Vips(&error), nullptr) << error;
}

}  // namespace
