"""Rules over the columns of a frame: the associations of categorical columns."""
from orvane.metadata.rules.association import Association

# The rule language: leaves, comparisons, logic operators and expressions.
from orvane.metadata.rules.base import GenericRule
from orvane.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan, ValueRange
from orvane.metadata.rules.exceptions import GenerationError
from orvane.metadata.rules.expression import Expression
from orvane.metadata.rules.logic import And, IsNull, Negate, Not, Or
from orvane.metadata.rules.node import AllColumns, Column, TableColumn, UnhappyFlowNode, Value

__all__ = ["Association",
           "GenericRule", "GenerationError", "Equals", "GreaterThan", "IsIn", "LowerThan", "ValueRange",
           "Expression", "And", "IsNull", "Negate", "Not", "Or", "AllColumns", "Column", "TableColumn",
           "UnhappyFlowNode", "Value"]
