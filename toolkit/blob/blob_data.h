// Storage shared by the blobs of one analysis (internal to the blob tool).
#pragma once

#include <vector>

#include "toolkit/blob/blob.h"

struct kc_BlobData {
  kcPelRect window;                  // the analysed window (image coordinates)
  kcPtrHandle<kc2XformBase> client;  // the analysed image's client-from-image transform
  std::vector<kcBlobRun> runs;       // every blob's own runs, grouped by blob
  std::vector<kcBlob> blobs;         // by label; never resized after the analysis
  std::vector<kcBlob*> children;     // every blob's children, grouped by parent
};

// Working buffers of the analysis, kept by the results between analyses (the analysis
// defines what they hold).
struct kc_BlobScratch {
  virtual ~kc_BlobScratch() = default;
};

namespace kc_blob {
struct RunTable;
struct CompInfo;
struct BlobRuns;
struct BlobMeasures;
struct Kernels;
}  // namespace kc_blob

// The analysis fills the private parts of the blobs, the scene and the results.
struct kc_BlobAccess {
  // The analysis with the given lane kernels (the library's own or their portable twins).
  static void analyse(const kcPelBuffer_const<std::uint8_t>& image, const kcBlobParams& params,
                      kcBlobResults& results, const kc_blob::Kernels& kernels);

 private:
  // The listed blobs of one analysis (those of at least minArea: their runs, children and
  // measures) from the components and their sums; ox, oy the window's offset.
  static void buildBlobs(kc_BlobData& data, const kc_blob::RunTable& t,
                         const std::vector<kc_blob::CompInfo>& info, const kc_blob::BlobRuns& g,
                         kc_blob::BlobMeasures& m, double minArea, int ox, int oy);
};
