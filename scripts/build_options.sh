# SPDX-License-Identifier: MIT
# Sourced by demo.sh and test.sh: the CMake options of the main build in build/. Every
# option is given, so that each script builds what it means to whatever an earlier
# configuration left in build/'s cache, and the demo's objects are reused by the tests.
# -g1 (line tables) keeps backtraces readable and compiles about a third faster than -g.
main_build_options=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS= -DCMAKE_C_FLAGS= -DCMAKE_PREFIX_PATH=
  -DBUILD_SHARED_LIBS=OFF -DTARVIK_SANITIZE= -DTARVIK_BUILD_FUZZ=OFF
  -DTARVIK_BUILD_SIM=ON -DTARVIK_BUILD_TESTS=ON -DTARVIK_BUILD_EXAMPLES=ON
  -DTARVIK_BUILD_BENCH=ON -DTARVIK_BUILD_TOOL=ON -DTARVIK_BUILD_PYTHON=OFF
)
# ccache, when installed, keeps a cache outside the checkout (~/.cache/ccache), so a second
# run on the same machine recompiles only what changed.
if command -v ccache >/dev/null 2>&1; then
  main_build_options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  main_build_options+=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi

# python_build_options VENV: the options that add the Python modules, built with the
# interpreter and the pinned pybind11 of VENV.
python_build_options() {
  local venv=$1
  echo -DTARVIK_BUILD_PYTHON=ON
  echo "-DPython_EXECUTABLE=$venv/bin/python"
  echo "-Dpybind11_DIR=$("$venv/bin/python" -m pybind11 --cmakedir)"
}

# pybind11_pin: the pybind11 requirement pyproject.toml builds the wheel with.
pybind11_pin() {
  sed -n 's/.*"\(pybind11==[0-9.]*\)".*/\1/p' pyproject.toml
}
