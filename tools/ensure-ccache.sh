#!/bin/sh
# The compiler cache only speeds rebuilds up; its absence never fails the build.
command -v ccache >/dev/null 2>&1 && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    (apt-get install -y -q ccache || (apt-get update -q && apt-get install -y -q ccache)) >/dev/null 2>&1 || true
fi
exit 0
