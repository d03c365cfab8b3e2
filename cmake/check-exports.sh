#!/usr/bin/env bash
# Fails when the module library exports anything beyond its public API: the services, the
# record classes with their error families, and the records' archive operators. Internal
# stages (kf_...), internal classes (kc_...) and anything else that leaks out of the hidden
# default are listed.
#   check-exports.sh path/to/libkcalib.so
set -euo pipefail
lib=${1:?usage: check-exports.sh LIBRARY}

symbols=$(nm -D --defined-only "$lib" | c++filt | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //')
[ -n "$symbols" ] || { echo "no exported symbols in $lib" >&2; exit 1; }

# What a symbol is about: the entity behind a vtable, typeinfo, thunk or guard.
subject() {
  sed -E -e 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|guard variable for) //' \
         -e 's/^(non-virtual|virtual) thunk to //'
}

public='^(kcCalibDefs|kcGridCalibParams|kcGridCalibResults|kcCalib2VertexFeature[A-Za-z]*)(::|$)'
public+='|^kfCalibrationRun\(|^kfCalib2VertexFeatureExtract\('
public+='|^operator\|\|\(kcArchive&, (kcCalib2VertexFeature[A-Za-z]*|kcPair<kcVector<2> >)&\)'
# Symbols the linker defines in every shared object, and those that sanitizer and
# coverage instrumentation adds beside exported data (ODR indicators, section bounds).
linker='^(_init|_fini|_edata|_end|__bss_start)$|^(__odr_asan|__asan_|__ubsan_|__tsan_|__sancov|__start_|__stop_)'

status=0
internal=$(printf '%s\n' "$symbols" | subject | grep -E '(^|[^A-Za-z0-9_])k[cf]_' || true)
if [ -n "$internal" ]; then
  echo "internal names exported by $lib:"
  printf '%s\n' "$internal" | sort -u | sed 's/^/  /'
  status=1
fi
other=$(printf '%s\n' "$symbols" | subject | grep -Ev "$public" | grep -Ev "$linker" |
        grep -Ev '(^|[^A-Za-z0-9_])k[cf]_' || true)
if [ -n "$other" ]; then
  echo "symbols outside the public API exported by $lib:"
  printf '%s\n' "$other" | sort -u | sed 's/^/  /'
  status=1
fi
# The API itself must be there: a library that exports nothing passes the lists above.
for want in 'kfCalibrationRun(' 'kfCalib2VertexFeatureExtract(' 'typeinfo for kcCalibDefs::TooFewDotsFound' \
            'typeinfo for kcCalib2VertexFeatureDefs::NotComputed' 'kcGridCalibResults::sExemplar'; do
  if ! printf '%s\n' "$symbols" | grep -qF "$want"; then
    echo "missing from the exports of $lib: $want"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$(printf '%s\n' "$symbols" | wc -l) exported symbols, all public API"
exit $status
