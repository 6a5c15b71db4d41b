"""Stand-in for the outside package pelko.datasets."""
