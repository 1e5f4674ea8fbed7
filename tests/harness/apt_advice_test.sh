#!/bin/sh
# Every install command for apt that the tree tells a user to run (messages, the
# README, docs) carries -y, so that it also goes through where there is no
# terminal to answer apt's question.
# Usage: apt_advice_test.sh SOURCE_DIR
set -u
cd "$1" || exit 1
# Spelt in two parts, so that this file does not name itself.
install='apt(-get)? '"install"
found=$(grep -rInE --exclude-dir=build --exclude-dir=.git --exclude-dir=node_modules "$install" . |
  grep -vE "$install -y|$install\`")
if [ -n "$found" ]; then
  echo "apt_advice: an install line without -y:"
  echo "$found"
  exit 1
fi
echo "apt_advice: every install line carries -y"
