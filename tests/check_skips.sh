#!/bin/sh
# Fails when a test skips itself without going through the helpers that
# make a skip fail in CI (tests/testlib/skip.h) or name it allowed.
cd "$(dirname "$0")" || exit 1
hits=$(grep -rn --include='*.cpp' --include='*.h' 'GTEST_SKIP' . | grep -v '^./testlib/skip.h:')
if [ -n "$hits" ]; then
  echo "raw GTEST_SKIP (use ZENTORA_SKIP or ZENTORA_ALLOWED_SKIP):"
  echo "$hits"
  exit 1
fi
hits=$(grep -rnE --include='*.mjs' --include='*.js' '\b(it|test|describe)\.skip\(' . | grep -v node_modules)
if [ -n "$hits" ]; then
  echo "unconditional skips in Node suites:"
  echo "$hits"
  exit 1
fi
echo "no raw skips"
