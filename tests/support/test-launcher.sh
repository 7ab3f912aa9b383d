#!/bin/sh
# Starts a registered test's command (every test of the build starts through here, whether ctest
# runs it directly or scripts/run-ctest.py does) without the variables that make a test program
# run fewer tests than it holds and still exit 0: NODE_OPTIONS (--test-only, a name pattern),
# node's NODE_TEST_* and GoogleTest's GTEST_* (GTEST_FILTER, GTEST_REPEAT=0, a flag file ...).
# A run that ran nothing then fails, however it was started.
# Usage: test-launcher.sh command [arguments ...]
for name in $(env | sed -n 's/^\(NODE_OPTIONS\|NODE_TEST_[A-Za-z0-9_]*\|GTEST_[A-Za-z0-9_]*\)=.*/\1/p'); do
  unset "$name"
done
exec "$@"
