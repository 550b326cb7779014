# Sourced by the scripts that build: sets `launcher` to the CMake options that compile
# through ccache when it is installed (else to nothing), keyed on paths inside the checkout
# rather than on the build folder, so builds of the same flags in other folders at the
# same depth share their objects.
#   . tools/ccache.sh CHECKOUT
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$1 CCACHE_NOHASHDIR=true
fi
