/*
 * Registers kcIdoSymbolResult by name and type with its maker function, and streams its fields as
 * one versioned record in which only version 0 is accepted.
 */
#include "toolkit/sym/symresult.h"

#include "toolkit/std/archive.h"

const kc_Instantiator kcIdoSymbolResult::sExemplar("kcIdoSymbolResult", typeid(kcIdoSymbolResult),
                                                   &kcIdoSymbolResult::make);

kcIdoSymbolResult::~kcIdoSymbolResult() = default;

void kcIdoSymbolResult::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(*this), 0, [&](unsigned char version) {
    if (version != 0) throw kcArchive::UnknownVersion("kcIdoSymbolResult", 0);
    kcPersistent::dispatchSerialize(ar);
    // The rectangle is streamed as its unit-square transform: it is copied out before streaming
    // and rebuilt from the loaded value afterwards.
    kcXform<2> g = grid_.xform();
    ar || isFound_ || isDecoded_ || text_ || g;
    if (ar.isLoading()) grid_ = kcAffineRectangle(g);
  });
}
