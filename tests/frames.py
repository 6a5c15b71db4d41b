"""Small stand-ins for data frames, shared by the tests."""


class Frame:
    """The smallest frame DatasetS works with: columns, item access and withColumn."""

    def __init__(self, data):
        self.data = dict(data)

    @property
    def columns(self):
        return list(self.data)

    def __getitem__(self, name):
        return self.data[name]

    def withColumn(self, name, values):
        return Frame({**self.data, name: values})
