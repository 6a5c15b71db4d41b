"""A cell value whose hashing takes it out of the caller's array, as host code run
by a lookup may: what native code read from that cell must still be held."""
import pytest


class LeavesItsCell:
    """Equal to `text`; hashing it puts `text` in its own cell of `array`, which
    held the last reference to it."""

    def __init__(self, text, array, index):
        self.text, self.array, self.index = text, array, index

    def __hash__(self):
        array, self.array = self.array, None
        if array is not None:
            array[self.index] = self.text
        return hash(self.text)

    def __eq__(self, other):
        return other == self.text


@pytest.fixture
def leaving_cell():
    """Puts a LeavesItsCell equal to the cell's text into `array[index]`, held by the array only."""
    def put(array, index):
        array[index] = LeavesItsCell(array[index], array, index)
    return put
