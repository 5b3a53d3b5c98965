// What compressing one page costs: compresses the file given REPS times with one coding and
// level, so that instructions counted under callgrind for two REPS, subtracted, give the cost of
// one answer (see page_compression_cost.sh). Prints the sizes.
//
//   page_compression_cost FILE gzip|br LEVEL REPS
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FILE gzip|br LEVEL REPS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string page = text.str();
  const std::string coding = argv[2];
  const int level = std::atoi(argv[3]);
  const int reps = std::atoi(argv[4]);
  std::vector<uint8_t> out(page.size() + 1024);
  size_t out_size = 0;
  for (int i = 0; i < reps; ++i) {
    if (coding == "gzip") {
      // A small window and memory: less to set up for a page of a few KiB.
      z_stream z{};
      if (deflateInit2(&z, level, Z_DEFLATED, 12 + 16, 6, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(page.data()));
      z.avail_in = static_cast<uInt>(page.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) return 1;
      out_size = z.total_out;
      deflateEnd(&z);
    } else if (coding == "br") {
      size_t n = out.size();
      if (!BrotliEncoderCompress(level, 16, BROTLI_MODE_TEXT, page.size(),
                                 reinterpret_cast<const uint8_t*>(page.data()), &n, out.data()))
        return 1;
      out_size = n;
    } else {
      return 2;
    }
  }
  std::printf("%s %d: %zu -> %zu bytes\n", coding.c_str(), level, page.size(), out_size);
}
