"""Stand-ins for the models the transformer factory reads, for tests and benchmarks that build a
data-frame transformer from metadata alone."""


class ColumnModel:
    """What the factory reads of a column model: its metadata."""

    def __init__(self, meta):
        self.meta = meta
        self.name = meta.name


class FrameModel:
    """What the factory reads of a data-frame model: its metadata and its (name, model) items."""

    def __init__(self, meta):
        self.meta = meta
        self._models = {name: ColumnModel(child) for name, child in meta.items()}

    def items(self):
        return self._models.items()
