#!/usr/bin/env bash
# The package as it is made for users: the release build (the release preset's settings, in a
# tree of its own, without tests), then the install and package checks on it, where FORTIFY
# must show too; NAMES is the names file of the tests of the build that runs this one.
#   release_package_test.sh SOURCE_DIR BUILD_DIR NAMES
set -euo pipefail
source_dir=$1 build=$2 names=$3
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQL502_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
exec bash "$source_dir/tests/install_test.sh" "$build" "$names"
