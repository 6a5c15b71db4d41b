"""Stand-in for the outside operator-composition library pelko."""
