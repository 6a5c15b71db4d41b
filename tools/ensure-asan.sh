#!/bin/sh
# The sanitizer runtimes of the C++ compiler (Debian's libasan/libubsan), for `make asan`.
CXX=${CXX:-c++}
lib=$($CXX -print-file-name=libasan.so)
[ -e "$lib" ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    pkgs="libasan8 libubsan1 libgcc-$($CXX -dumpversion | cut -d. -f1)-dev"
    (apt-get install -y -q $pkgs || (apt-get update -q && apt-get install -y -q $pkgs)) >/dev/null 2>&1
fi
lib=$($CXX -print-file-name=libasan.so)
[ -e "$lib" ] || { echo "libasan not found: install the compiler's sanitizer runtimes" >&2; exit 1; }
