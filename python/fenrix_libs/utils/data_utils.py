"""Stand-in for the outside data-type utilities module fenrix_libs.utils.data_utils."""


class DataUtils:
    @staticmethod
    def NumericDataTypes():
        return ["intc", "intp", "int_", "uint8", "uint16", "uint32", "uint64", "int8", "int16",
                "int32", "int64", "short", "long", "longlong", "float16", "float32", "float64"]

    @staticmethod
    def IntDataTypes():
        return DataUtils.NumericDataTypes()[:14]

    @staticmethod
    def FloatDataTypes():
        return ["float16", "float32", "float64"]
