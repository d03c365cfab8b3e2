// The blob analysis: ranks, clean-up and morphology, runs and components, coverage
// weights, sums and blobs, each stage in the file of its concern (blob_internal.h).
#include <memory>

#include "toolkit/blob/blob_internal.h"

namespace {

using namespace kc_blob;

// The working buffers of an analysis, kept by the results (sized to the largest image and
// blob count seen, so that analysing again does not grow them).
struct Scratch : kc_BlobScratch {
  kcPelBuffer<std::uint8_t> ranks;  // working copy for morphology and clean-up
  RunTable t;
  std::vector<CompInfo> info;
  std::vector<Seg> merged;
  std::vector<std::uint64_t> bits, part;
  BitPlane plane;
  BlobRuns runs;
  BlobMeasures measures;
  std::vector<char> covered;
  CoverWorkPtr cover = makeCoverWork();

  // Frees the per-pel and per-component working sets (the ranks' copy stays: it is read for
  // the segmented image).
  void releaseRuns() {
    t = RunTable();
    std::vector<CompInfo>().swap(info);
    std::vector<Seg>().swap(merged);
    std::vector<std::uint64_t>().swap(bits);
    std::vector<std::uint64_t>().swap(part);
    plane = BitPlane();
    runs = BlobRuns();
    measures = BlobMeasures();
    std::vector<char>().swap(covered);
  }
  void releaseAll() {
    releaseRuns();
    ranks = kcPelBuffer<std::uint8_t>();
    cover = makeCoverWork();
  }
};

// What the parameters ask of the segmentation, and where the ranks are read.
struct Plan {
  Tables tab;
  bool soft, morph, cleanup;
  int mode, minPels;
  // Hard segmentation with morphology works on class bits; soft segmentation with
  // morphology or clean-up on a working copy of the ranks (read again for the weights).
  bool bitMorph, copy;
  RankView rk;
};

Plan makePlan(const kcPelBuffer_const<std::uint8_t>& image, const kcBlobParams& params) {
  Plan p;
  makeTables(params, p.tab);
  p.soft = params.isSoft() && params.hiThresh() - params.thresh() > 1;
  p.morph = !params.morph().empty();
  p.cleanup = params.connectivityCleanup() != kcBlobParams::eCleanupNone && params.connectivityMinPels() > 0;
  p.mode = params.connectivityCleanup();
  p.minPels = params.connectivityMinPels();
  p.bitMorph = p.morph && !p.soft;
  p.copy = p.soft && (p.morph || p.cleanup);
  p.rk = {image.rowPointer(0), image.rowUpdate(), std::uint8_t(params.invert() ? 0xFF : 0)};
  return p;
}

// The ranks as the stages read them: the image in place, or the working copy.
void prepareRanks(const Kernels& k, const kcPelBuffer_const<std::uint8_t>& image, Plan& p, Scratch& S) {
  if (p.copy) {
    const int w = image.width(), h = image.height();
    if (S.ranks.width() != w || S.ranks.height() != h) S.ranks = kcPelBuffer<std::uint8_t>(w, h);
    k.copyRanks(image, S.ranks, p.rk.flip);
    p.rk = {S.ranks.rowPointer(0), S.ranks.rowUpdate(), 0};
  }
  if (p.bitMorph) S.plane.fill(k, p.rk, image.width(), image.height(), p.tab.half);
}

// The clean-up runs before the morphology as well: an erosion would grow a noise pinhole
// of one pel into a hole of 25 (two erosions), too large for the clean-up afterwards.
void cleanupBeforeMorphology(const Kernels& k, const Plan& p, int w, int h, Scratch& S) {
  if (!(p.morph && p.cleanup)) return;
  BitPlane* plane = p.bitMorph ? &S.plane : nullptr;
  if (plane)
    plane->runs(S.t);
  else
    extractRuns(k, p.rk, w, h, p.tab.half, S.t, S.bits);
  labelRuns(S.t);
  componentInfo(S.t, S.info);
  cleanupSmall(S.t, S.info, p.mode, p.minPels, plane ? nullptr : S.ranks.rowPointer(0), S.ranks.rowUpdate(),
               plane, S.merged);
}

// The components: runs, labels and what each is, then the clean-up of small blobs. Under
// soft segmentation the runs pass keeps the partial pels (ranks above the largest of
// weight 0 and below the smallest of weight 1); havePart tells whether they are kept (a
// clean-up that changes ranks has them taken again row by row). Returns whether the
// clean-up changed runs.
bool findComponents(const Kernels& k, const Plan& p, int w, int h, int partLo, int partN, Scratch& S,
                    bool& havePart) {
  havePart = partN > 0;
  if (p.bitMorph)
    S.plane.runs(S.t);
  else
    extractRuns(k, p.rk, w, h, p.tab.half, S.t, S.bits, partLo, partN, havePart ? &S.part : nullptr);
  labelRuns(S.t);
  componentInfo(S.t, S.info);
  if (p.cleanup && cleanupSmall(S.t, S.info, p.mode, p.minPels, p.copy ? S.ranks.rowPointer(0) : nullptr,
                                S.ranks.rowUpdate(), nullptr, S.merged)) {
    labelRuns(S.t);
    componentInfo(S.t, S.info);
    havePart = false;
    return true;
  }
  return false;
}

// The components that may be listed get their sums (see mayReachArea), starting at full
// weight about the corner of their first pel.
void startSums(const RunTable& t, const std::vector<CompInfo>& info, double minArea, BlobMeasures& m) {
  const int nc = t.numComps;
  m.slot.resize(nc);
  int nk = 0;
  for (int c = 0; c < nc; ++c) m.slot[c] = mayReachArea(info[c].pels, minArea) ? nk++ : -1;
  m.acc.assign(nk, Acc());
  m.fringe.assign(nk, Box());
  for (int c = 0; c < nc; ++c) {
    if (m.slot[c] < 0) continue;
    Acc& a = m.acc[m.slot[c]];
    a.rx = t.segs[info[c].first].x0;
    a.ry = info[c].firstRow;
  }
}

// The run-length image of the levels. Where the ranks tell every pel's side (no clean-up
// changed runs without them, no bit-plane morphology) it is their levels, encoded in one
// pass over the pels; otherwise the runs, every pel at the level of its side.
kcRLEBuffer levelImage(const kcPelBuffer_const<std::uint8_t>& image, const Plan& p, bool runsChanged,
                       int maxLevel, Scratch& S) {
  kcRLEBuffer rle;
  const int w = image.width(), h = image.height();
  if (p.bitMorph || (runsChanged && !p.copy)) {
    std::vector<kcRLEBuffer::Run> runs;
    levelRunsFromSegs(S.t, maxLevel, runs);
    rle.assign(w, h, image.offsetX(), image.offsetY(), std::move(runs));
    return rle;
  }
  // p.rk reads the copy with flip 0 when there is one, the image with its flip otherwise.
  std::uint8_t table[256];
  for (int v = 0; v < 256; ++v) table[v] = p.tab.level[v ^ p.rk.flip];
  if (p.copy) {
    rle.encode(S.ranks, table);
    rle.offset(image.offsetX(), image.offsetY());
  } else {
    rle.encode(image, table);
  }
  return rle;
}

}  // namespace

void kc_BlobAccess::analyse(const kcPelBuffer_const<std::uint8_t>& image, const kcBlobParams& params,
                            kcBlobResults& results, const Kernels& k) {
  if (!image.isBound()) throw kcPel::UnboundWindow();
  if (!results.scratch_) results.scratch_ = std::make_unique<Scratch>();
  Scratch& S = static_cast<Scratch&>(*results.scratch_);
  // The old results go first (their storage serves again): a large analysis must not hold
  // two sets of blobs at once.
  std::unique_ptr<kc_BlobData> data =
      results.data_ ? std::move(results.data_) : std::make_unique<kc_BlobData>();
  results.scene_ = kcBlobSceneDescription();
  results.rle_ = kcRLEBuffer();
  data->runs.clear();
  data->blobs.clear();
  data->children.clear();
  data->window = image.window();
  data->client = image.clientFromImageXformBase();
  kcRLEBuffer rle;

  const int w = image.width(), h = image.height();
  if (w > 0 && h > 0) {
    Plan p = makePlan(image, params);
    prepareRanks(k, image, p, S);
    cleanupBeforeMorphology(k, p, w, h, S);
    if (p.morph) applyMorphology(k, params.morph(), p.bitMorph ? &S.plane : nullptr, S.ranks);
    const int partLo = p.tab.zero + 1, partN = p.soft ? std::max(0, p.tab.one - p.tab.zero - 1) : 0;
    bool havePart = false;
    const bool runsChanged = findComponents(k, p, w, h, partLo, partN, S, havePart);
    startSums(S.t, S.info, params.listMinArea(), S.measures);
    groupRuns(S.t, S.measures.slot, S.runs);
    S.covered.assign(S.t.numComps, 0);
    if (p.soft) {
      S.t.indexBlocks();
      // The class bits of the runs pass still describe the runs unless a clean-up changed them.
      coverBlobs(k, S.t, S.info, p.rk, S.runs, double(params.hiThresh() - params.thresh()), params.invert(),
                 S.measures, *S.cover, runsChanged ? nullptr : S.bits.data(), S.covered);
    }
    const SumSetup setup{&p.rk, &p.tab, partLo, partN, havePart ? &S.part : nullptr, &S.bits};
    sumRuns(k, S.t, S.info, S.covered, setup, S.measures);
    buildBlobs(*data, S.t, S.info, S.runs, S.measures, params.listMinArea(), image.offsetX(),
               image.offsetY());
    if (params.keepRLE()) {
      // The working set of a large analysis is several times the image: it goes before the
      // segmented image is made (unless that is made from the runs).
      if (!(p.bitMorph || (runsChanged && !p.copy))) S.releaseRuns();
      rle = levelImage(image, p, runsChanged, params.maxLevel(), S);
    }
  }

  // Commit: nothing new is half made.
  results.data_ = std::move(data);
  results.scene_.data_ = results.data_.get();
  results.rle_ = std::move(rle);
}

void kcBlobResults::releaseWorkingSets() {
  if (scratch_) static_cast<Scratch&>(*scratch_).releaseAll();
}

void kfBlobLevelTable(const kcBlobParams& params, std::uint8_t table[256]) {
  Tables t;
  makeTables(params, t);
  const int flip = params.invert() ? 0xFF : 0;
  for (int v = 0; v < 256; ++v) table[v] = t.level[v ^ flip];
}

void kfBlobAnalysis(const kcPelBuffer_const<std::uint8_t>& image, const kcBlobParams& params,
                    kcBlobResults& results, kcDiagRecord* /*record*/, kcDiagObject* /*diag*/,
                    std::uint32_t /*flags*/) {
  kc_BlobAccess::analyse(image, params, results, kFastKernels);
}

void kf_BlobAnalysisPortable(const kcPelBuffer_const<std::uint8_t>& image, const kcBlobParams& params,
                             kcBlobResults& results) {
  kc_BlobAccess::analyse(image, params, results, kPortableKernels);
}
