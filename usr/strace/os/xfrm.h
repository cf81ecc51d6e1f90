/* Stand-in: strace names these requests and messages from its own tables. */
