"""Stand-in for the outside package pelko.lib.qorrel."""
