# Shared by the bench scripts (sourced): one Release configuration for every script, so
# they can share the build folder.
# bench_build BUILD_DIR TARGET...: configures BUILD_DIR and builds the targets.
bench_build() {
  bench_dir=$1
  shift
  cmake -S "$root" -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLMORE_BUILD_TESTS=ON \
    -DVELLMORE_BUILD_WEB_AUTH=OFF >/dev/null
  cmake --build "$bench_dir" --target "$@" -j4 >/dev/null
}
# bench_painter BUILD_DIR: builds the screen painter into BUILD_DIR/bench.
bench_painter() {
  mkdir -p "$1/bench"
  g++ -std=c++20 -O2 -Wall -Wextra -Wconversion -Wsign-conversion -Wold-style-cast -Wshadow \
    "$root/bench/screen_painter.cpp" -lxcb-shm -lxcb -o "$1/bench/screen_painter"
}
