// Build-time companion of the embedded file sets: for one input file it writes the gzip and
// brotli forms that the servers send to clients accepting them, and the file's content tag
// (the base of its ETags).
//
//   kestrove_precompress IN OUT.gz OUT.br OUT.tag [--tag-only]
//
// A compressed form that would not save at least 5 % (and 64 bytes) is written as an empty
// file, which the servers read as "no such form". --tag-only writes both forms empty.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool writeFile(const char* path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

// gzip at the highest level, with the largest window and memory settings.
bool gzipOf(std::string_view in, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

bool brotliOf(std::string_view in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

// The first 12 bytes of the content's SHA-256, in hex: equal tags mean equal bytes.
bool tagOf(std::string_view in, std::string& out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr) || n < 12) return false;
  static const char* hex = "0123456789abcdef";
  out.clear();
  for (int i = 0; i < 12; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return true;
}

bool worthIt(std::size_t original, std::size_t compressed) {
  return compressed + 64 <= original && compressed * 100 <= original * 95;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string_view(argv[5]) == "--tag-only")) {
    std::cerr << "usage: kestrove_precompress IN OUT.gz OUT.br OUT.tag [--tag-only]\n";
    return 2;
  }
  bool tagOnly = argc == 6;
  std::string in, gz, br, tag;
  if (!readFile(argv[1], in)) {
    std::cerr << "kestrove_precompress: cannot read " << argv[1] << "\n";
    return 1;
  }
  if (!tagOf(in, tag)) {
    std::cerr << "kestrove_precompress: hashing " << argv[1] << " failed\n";
    return 1;
  }
  if (!tagOnly) {
    if (!gzipOf(in, gz) || !brotliOf(in, br)) {
      std::cerr << "kestrove_precompress: compressing " << argv[1] << " failed\n";
      return 1;
    }
    if (!worthIt(in.size(), gz.size())) gz.clear();
    if (!worthIt(in.size(), br.size())) br.clear();
  }
  if (!writeFile(argv[2], gz) || !writeFile(argv[3], br) || !writeFile(argv[4], tag)) {
    std::cerr << "kestrove_precompress: cannot write the outputs of " << argv[1] << "\n";
    std::remove(argv[2]);
    std::remove(argv[3]);
    std::remove(argv[4]);
    return 1;
  }
  return 0;
}
