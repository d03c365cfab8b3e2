/*
 * Decodes image bytes into an 8-bit grey buffer and encodes grey buffers as PNG or PGM. PGM is
 * parsed here by PgmScanner and decodePgm. PNG, JPEG, BMP and P6 go to stb_image only after a
 * signature check, and their declared size passes checkSize before any pel is decoded.
 * kfReadImageGrey reads a whole regular file into memory and hands the bytes to kfDecodeImageGrey.
 * The writers check that the window is bound and has pels, build the file's bytes in memory and
 * store them with writeFile; every failure goes through fail, which prefixes the source name to
 * the kcBadArgument message.
 */
#include "toolkit/diag/export/imageio.h"

#include <fcntl.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& why) {
  throw kcBadArgument(what + ": " + why);
}

// The sides are compared first, so the product is only formed when both are at most kcPelMaxSide
// and cannot overflow long long. Zero or negative sides, such as a BMP height left at INT_MIN, are
// refused here.
void checkSize(long long w, long long h, const std::string& what) {
  if (w <= 0 || h <= 0) fail(what, "the image has no pels");
  if (w > kcPelMaxSide || h > kcPelMaxSide || w * h > kcImageFileMaxPels)
    fail(what, "image size " + std::to_string(w) + " x " + std::to_string(h) + " is too large (at most " +
                   std::to_string(kcPelMaxSide) + " per side and " + std::to_string(kcImageFileMaxPels) +
                   " pels)");
}

// Reads PGM headers and samples: tokens separated by white space, '#' comments to the
// end of the line.
class PgmScanner {
 public:
  // Scanning starts at index 2, just past the two-byte magic. what_ is kept by reference, so the
  // string must outlive the scanner; in decodePgm it is the caller's argument.
  PgmScanner(const unsigned char* d, std::size_t n, const std::string& what) : d_(d), n_(n), what_(what) {}

  void skipSpace() {
    while (i_ < n_) {
      // A comment runs to the end of its line; the line break is then consumed on the next pass as
      // white space.
      if (d_[i_] == '#') {
        while (i_ < n_ && d_[i_] != '\n' && d_[i_] != '\r') ++i_;
      } else if (isSpace(d_[i_])) {
        ++i_;
      } else {
        break;
      }
    }
  }
  // A decimal number no larger than limit.
  long number(long limit, const char* field) {
    // A sign or any other non-digit here counts as a missing field.
    skipSpace();
    if (i_ >= n_ || d_[i_] < '0' || d_[i_] > '9') fail(what_, std::string("PGM: missing ") + field);
    long v = 0;
    while (i_ < n_ && d_[i_] >= '0' && d_[i_] <= '9') {
      v = v * 10 + (d_[i_] - '0');
      // The check runs after each digit, so v never exceeds limit before the next multiply and
      // cannot overflow. With limit 65535, the token "70000" fails at its fifth digit.
      if (v > limit) fail(what_, std::string("PGM: ") + field + " out of range");
      ++i_;
    }
    return v;
  }
  static bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  std::size_t pos() const { return i_; }
  void advance(std::size_t k) { i_ += k; }
  std::size_t remaining() const { return n_ - i_; }

 private:
  const unsigned char* d_;
  std::size_t n_;
  std::size_t i_ = 2;  // after the magic number
  const std::string& what_;
};

// Precondition: data begins with "P5" or "P2", as kfDecodeImageGrey checks, so data[1] exists.
kcPelBuffer<unsigned char> decodePgm(const unsigned char* data, std::size_t size, const std::string& what) {
  const bool plain = data[1] == '2';
  PgmScanner s(data, size, what);
  long w = s.number(kcPelMaxSide, "width");
  long h = s.number(kcPelMaxSide, "height");
  long maxval = s.number(65535, "maxval");
  if (maxval < 1) fail(what, "PGM: maxval must be at least 1");
  // number already caps each side, but the area and zero sides are only checked here, before the
  // buffer is allocated.
  checkSize(w, h, what);
  kcPelBuffer<unsigned char> img(static_cast<int>(w), static_cast<int>(h));
  // Scales a sample to 0..255 with rounding; samples above maxval are corrupt.
  auto scale = [&](long v) -> unsigned char {
    if (v > maxval) fail(what, "PGM: sample larger than maxval");
    // For example, with maxval 1023 and sample 512: (130560 + 511) / 1023 = 128. With maxval 1, a
    // sample of 1 maps to 255.
    return static_cast<unsigned char>((v * 255 + maxval / 2) / maxval);
  };
  if (plain) {
    for (int y = 0; y < h; ++y) {
      unsigned char* row = img.rowPointer(y);
      // Each plain sample is one decimal token; the cap of 65535 stops overflow, and scale then
      // refuses anything above maxval.
      for (int x = 0; x < w; ++x) row[x] = scale(s.number(65535, "sample"));
    }
    return img;
  }
  // Binary: exactly one white-space character ends the header.
  if (s.remaining() < 1) fail(what, "PGM: truncated header");
  // number stops at the first non-digit, so this skips that single byte, whatever it is, and the
  // samples start right after it.
  s.advance(1);
  const std::size_t bytesPerSample = maxval < 256 ? 1 : 2;
  // At most 2^28 pels times 2 bytes, so the product fits in size_t.
  const std::size_t need = std::size_t(w) * std::size_t(h) * bytesPerSample;
  if (s.remaining() < need) fail(what, "PGM: truncated pixel data");
  const unsigned char* p = data + s.pos();
  for (int y = 0; y < h; ++y) {
    unsigned char* row = img.rowPointer(y);
    if (bytesPerSample == 1) {
      for (int x = 0; x < w; ++x) row[x] = scale(*p++);
    } else {
      // For example, the bytes 0x01 0x00 give the sample 256.
      for (int x = 0; x < w; ++x, p += 2) row[x] = scale(long(p[0]) << 8 | p[1]);  // big-endian
    }
  }
  return img;
}

// The length is tested first, so a buffer shorter than the magic is never read past its end.
bool startsWith(const unsigned char* d, std::size_t n, const char* magic, std::size_t m) {
  return n >= m && std::memcmp(d, magic, m) == 0;
}

}  // namespace

kcPelBuffer<unsigned char> kfDecodeImageGrey(const unsigned char* data, std::size_t size,
                                             const std::string& what) {
  if (!data || size == 0) fail(what, "empty file");
  if (startsWith(data, size, "P5", 2) || startsWith(data, size, "P2", 2)) return decodePgm(data, size, what);
  // The decoder also guesses at formats without a signature (TGA); only formats with a
  // clear signature go to it, so that a text or random file is refused, not "decoded".
  const bool known = startsWith(data, size, "\x89PNG\r\n\x1a\n", 8) ||
                     startsWith(data, size, "\xff\xd8\xff", 3) || startsWith(data, size, "BM", 2) ||
                     startsWith(data, size, "P6", 2);
  if (!known) fail(what, "not a PNG, JPEG, BMP or PGM image");
  // stb takes the buffer length as int.
  if (size > static_cast<std::size_t>(INT_MAX)) fail(what, "file too large");
  const int len = static_cast<int>(size);
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp)) {
    const char* why = stbi_failure_reason();
    fail(what, std::string("cannot decode image (") + (why ? why : "unknown reason") + ")");
  }
  // A BMP stored top-down declares a negative height; the header query passes it on as it
  // stands, while the decoder itself takes the magnitude and orders the rows.
  const bool bmp = startsWith(data, size, "BM", 2);
  // INT_MIN is left as it is because negating it overflows; checkSize then refuses it as a
  // non-positive height.
  if (bmp && h < 0 && h != INT_MIN) h = -h;
  // The declared size, before any pel is decoded.
  checkSize(w, h, what);
  // Asking for one component makes stb convert colour to grey and drop alpha. w and h are
  // overwritten with the decoded size, and the deleter frees the pels on every path, including
  // throws.
  std::unique_ptr<unsigned char, void (*)(void*)> pels(stbi_load_from_memory(data, len, &w, &h, &comp, 1),
                                                       stbi_image_free);
  if (!pels) {
    const char* why = stbi_failure_reason();
    fail(what, std::string("cannot decode image (") + (why ? why : "unknown reason") + ")");
  }
  // Checked again because the decoded size can differ from the one the header declared.
  checkSize(w, h, what);
  kcPelBuffer<unsigned char> img(w, h);
  // stb's rows are packed w bytes apart, so they are copied one at a time into the buffer's own
  // rows.
  for (int y = 0; y < h; ++y) std::memcpy(img.rowPointer(y), pels.get() + std::size_t(y) * w, std::size_t(w));
  return img;
}

kcPelBuffer<unsigned char> kfReadImageGrey(const std::string& path) {
  // Opened without blocking and checked on the open descriptor: opening a FIFO for reading
  // would otherwise wait for a writer, and checking the path first leaves a gap in which the
  // file can be swapped.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(path, std::string("cannot open file (") + std::strerror(errno) + ")");
  // Closes the descriptor on every return or throw after a successful open.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(path, std::string("cannot read file (") + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  // The decoder takes sizes as int.
  if (st.st_size > static_cast<off_t>(INT_MAX)) fail(path, "file too large");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path, std::string("read error (") + std::strerror(errno) + ")");
    if (n == 0) break;  // the file shrank while being read
    got += static_cast<std::size_t>(n);
  }
  // If the file shrank, only the bytes actually read are decoded. Bytes added after fstat are not
  // read.
  bytes.resize(got);
  return kfDecodeImageGrey(bytes.data(), bytes.size(), path);
}

namespace {

void checkWritable(const kcPelBuffer_const<unsigned char>& image, const std::string& what) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  if (image.width() <= 0 || image.height() <= 0) fail(what, "cannot write an image without pels");
}

void writeFile(const std::string& path, const void* data, std::size_t size) {
  // trunc replaces an existing file. The stream is checked after close, so an error while flushing
  // is also reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail(path, "cannot create file");
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) fail(path, "write error");
}

}  // namespace

std::vector<unsigned char> kfEncodePng(const kcPelBuffer_const<unsigned char>& image) {
  checkWritable(image, "PNG");
  std::vector<unsigned char> out;
  // stb may call the sink several times; each chunk is appended to out in order.
  auto sink = [](void* ctx, void* data, int size) {
    auto* v = static_cast<std::vector<unsigned char>*>(ctx);
    const auto* b = static_cast<const unsigned char*>(data);
    v->insert(v->end(), b, b + size);
  };
  // The value of rowUpdate is passed as stb's stride, which stb reads as the distance between row
  // starts, in bytes, from rowPointer(0).
  const long long stride = image.rowUpdate();
  if (stride > INT_MAX) fail("PNG", "rows too long");
  if (!stbi_write_png_to_func(sink, &out, image.width(), image.height(), 1, image.rowPointer(0),
                              static_cast<int>(stride)))
    fail("PNG", "encoding failed");
  return out;
}

void kfWritePng(const std::string& path, const kcPelBuffer_const<unsigned char>& image) {
  // Checked here under the path so the message names the file; kfEncodePng repeats the check under
  // the name "PNG".
  checkWritable(image, path);
  std::vector<unsigned char> bytes = kfEncodePng(image);
  writeFile(path, bytes.data(), bytes.size());
}

void kfWritePgm(const std::string& path, const kcPelBuffer_const<unsigned char>& image) {
  checkWritable(image, path);
  // For a 640 x 480 window the header is "P5\n640 480\n255\n".
  std::string header =
      "P5\n" + std::to_string(image.width()) + " " + std::to_string(image.height()) + "\n255\n";
  std::vector<unsigned char> bytes(header.begin(), header.end());
  bytes.reserve(bytes.size() + std::size_t(image.width()) * image.height());
  // Rows are copied one at a time, so the written samples are packed even when the window's rows
  // are not.
  for (int y = 0; y < image.height(); ++y) {
    const unsigned char* row = image.rowPointer(y);
    bytes.insert(bytes.end(), row, row + image.width());
  }
  writeFile(path, bytes.data(), bytes.size());
}
