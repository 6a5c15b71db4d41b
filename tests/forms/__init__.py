"""Every public entry point over the column forms users hand in (tests/column_forms.py)."""
