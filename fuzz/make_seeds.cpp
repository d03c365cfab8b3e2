// Writes one seed file per loader (selector byte + a valid stream) into the given folder.
#include <cstdio>
#include <string>

#include "fuzz/record_loaders.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  auto loaders = kfRecordLoaders();
  for (std::size_t i = 0; i < loaders.size(); ++i) {
    std::string path = std::string(argv[1]) + "/seed_" + std::to_string(i);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    unsigned char sel = static_cast<unsigned char>(i);
    std::fwrite(&sel, 1, 1, f);
    std::fwrite(loaders[i].sample.data(), 1, loaders[i].sample.size(), f);
    std::fclose(f);
  }
  return 0;
}
