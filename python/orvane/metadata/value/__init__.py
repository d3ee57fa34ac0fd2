"""The column metadata of particular kinds of value: date-times and time deltas."""
from orvane.metadata.value.datetime import (
    DATE_FORMATS,
    MISSING_VALUE_FORMATS,
    BusDateTime,
    DateTime,
    TimeDelta,
    TimeDeltaDay,
    get_date_format,
)

# Boolean, ordered, numeric, formatted and bank columns, and the annotations of people,
# addresses and companies.
from orvane.metadata.value.annotation import Address, Company, Person
from orvane.metadata.value.bank import Bank
from orvane.metadata.value.bool import Bool, IntegerBool
from orvane.metadata.value.float import Float
from orvane.metadata.value.formatted import FormattedString
from orvane.metadata.value.ordinal import OrderedString

__all__ = ["DATE_FORMATS", "MISSING_VALUE_FORMATS", "get_date_format",
           "BusDateTime", "DateTime", "TimeDelta", "TimeDeltaDay",
           "Address", "Bank", "Bool", "Company", "Float", "FormattedString", "IntegerBool",
           "OrderedString", "Person"]
