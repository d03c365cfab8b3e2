// KCALIB_API marks what libkcalib exports. The library is built with hidden visibility:
// the services, the records, their error classes and the records' archive operators carry
// the mark; the stages and classes behind them stay inside the library.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define KCALIB_API __attribute__((visibility("default")))
#else
#define KCALIB_API
#endif
