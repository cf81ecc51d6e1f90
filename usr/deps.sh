#!/usr/bin/env bash
# Fetches the sources user space is built from (filled in by the user-space build).
exit 0
