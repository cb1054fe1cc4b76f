#!/bin/sh
# Fails when a string literal in the given C++ files holds a character outside ASCII, written out
# or as a \u, \U or \x80-\xff escape: usbcam prints its texts to consoles that may use an OEM code
# page, where such a character comes out garbled.
#   check_ascii_messages.sh FILE...
found=$(LC_ALL=C grep -nE '"([^"\\]|\\.)*([^[:print:][:space:]]|\\[uU][0-9a-fA-F]{4}|\\x[89a-fA-F][0-9a-fA-F])([^"\\]|\\.)*"' "$@")
if [ -n "$found" ]; then
    echo "non-ASCII text in a string literal:"
    echo "$found"
    exit 1
fi
echo "$# files: every string literal is ASCII"
