// Clean-up and morphology: small blobs merged into their surroundings, and the erosions
// and dilations of the segmented side.
#include <algorithm>
#include <utility>

#include "toolkit/blob/blob_internal.h"
#include "toolkit/std/timeout.h"

namespace kc_blob {

namespace {

// Which blobs change colour: small blobs (fewer than minPels pels, of either colour or of
// the segmented side only, by mode) taken in label order (parents before holes); a blob
// next to one that already changed colour has been absorbed by it and stays as it is, and a
// blob without any neighbour (the whole window) is kept. Returns whether any blob changes.
bool chooseFlips(const RunTable& t, const std::vector<CompInfo>& info, int mode, int minPels,
                 std::vector<char>& flip) {
  auto small = [&](int c) {
    return info[c].pels < minPels && (mode == kcBlobParams::eCleanupBoth || info[c].cls == 1);
  };
  // Neighbours of the small top-level blobs (a blob inside has only its parent and holes).
  std::vector<std::pair<int, int>> nb;
  for (int r = 0; r < t.height; ++r) {
    if (r % kPollRows == 0) kcAttention::check();
    const int rb = t.rowStart[r], re = t.rowStart[r + 1];
    for (int i = rb; i < re; ++i) {
      const int c = t.comp[i];
      if (!info[c].border || !small(c)) continue;
      const Seg& s = t.segs[i];
      if (i > rb) nb.emplace_back(c, t.comp[i - 1]);
      if (i + 1 < re) nb.emplace_back(c, t.comp[i + 1]);
      for (int rr = r - 1; rr <= r + 1; rr += 2) {
        if (rr < 0 || rr >= t.height) continue;
        for (int k = t.runAt(s.x0, rr); k < t.rowStart[rr + 1] && t.segs[k].x0 < s.x1; ++k)
          if (t.segs[k].cls != s.cls) nb.emplace_back(c, t.comp[k]);
      }
    }
  }
  std::sort(nb.begin(), nb.end());
  flip.assign(t.numComps, 0);
  bool any = false;
  std::size_t q = 0;
  for (int c = 0; c < t.numComps; ++c) {
    while (q < nb.size() && nb[q].first < c) ++q;
    if (!small(c)) continue;
    if (info[c].parent >= 0) {
      if (!flip[info[c].parent]) flip[c] = any = true;
      continue;
    }
    bool has = false, absorbed = false;
    for (std::size_t k = q; k < nb.size() && nb[k].first == c; ++k) {
      has = true;
      if (flip[nb[k].second]) absorbed = true;
    }
    if (has && !absorbed) flip[c] = any = true;
  }
  return any;
}

// Turns the runs of the flipped blobs round and merges them with their neighbours; their
// pels get the rank of full weight for their new side in the working ranks or the bit
// plane (whichever is given).
void flipRuns(RunTable& t, const std::vector<char>& flip, std::uint8_t* base, std::ptrdiff_t stride,
              BitPlane* plane, std::vector<Seg>& merged) {
  merged.clear();
  merged.reserve(t.segs.size());
  for (int r = 0; r < t.height; ++r) {
    if (r % kPollRows == 0) kcAttention::check();
    const int rb = t.rowStart[r];
    t.rowStart[r] = int(merged.size());
    std::uint8_t* p = base ? base + std::ptrdiff_t(r) * stride : nullptr;
    for (int i = rb; i < t.rowStart[r + 1]; ++i) {
      Seg s = t.segs[i];
      if (flip[t.comp[i]]) {
        s.cls ^= 1;
        const int x1 = s.x1;
        if (p) std::fill(p + s.x0, p + x1, static_cast<std::uint8_t>(s.cls ? 255 : 0));
        if (plane) {
          std::uint64_t* b = plane->row(r);
          for (int x = s.x0; x < x1;) {  // a word at a time
            const int j = x >> 6, n = std::min(x1 - x, 64 - (x & 63));
            const std::uint64_t m = (n == 64 ? ~std::uint64_t(0) : ((std::uint64_t(1) << n) - 1)) << (x & 63);
            b[j] = s.cls ? b[j] | m : b[j] & ~m;
            x += n;
          }
        }
      }
      if (int(merged.size()) > t.rowStart[r] && merged.back().cls == s.cls)
        merged.back().x1 = s.x1;
      else
        merged.push_back(s);
    }
  }
  t.rowStart[t.height] = int(merged.size());
  std::swap(t.segs, merged);
  std::vector<Seg>().swap(merged);  // the old runs are not kept
}

}  // namespace

// A small blob takes the other colour, which joins it to its neighbours; the changed pels
// get the rank of full weight for their new side (255 or 0; when a blob of that side
// exists, that rank has weight 1 or 0). With neither ranks nor plane given the pels are
// not needed any more.
bool cleanupSmall(RunTable& t, const std::vector<CompInfo>& info, int mode, int minPels, std::uint8_t* base,
                  std::ptrdiff_t stride, BitPlane* plane, std::vector<Seg>& merged) {
  std::vector<char> flip;
  if (!chooseFlips(t, info, mode, minPels, flip)) return false;
  flipRuns(t, flip, base, stride, plane, merged);
  return true;
}

void applyMorphology(const Kernels& k, const std::vector<int>& ops, BitPlane* plane,
                     const kcPelBuffer<std::uint8_t>& ranks) {
  for (int op : ops) {
    kcAttention::check();
    const bool erodeFirst = op == kcBlobParams::eMorphErode || op == kcBlobParams::eMorphOpen;
    const bool twice = op == kcBlobParams::eMorphOpen || op == kcBlobParams::eMorphClose;
    if (plane) {
      plane->morph(erodeFirst);
      if (twice) plane->morph(!erodeFirst);
    } else {
      k.morph3x3(ranks, erodeFirst);
      if (twice) k.morph3x3(ranks, !erodeFirst);
    }
  }
}

}  // namespace kc_blob
