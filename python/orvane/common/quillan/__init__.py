"""The learning managers: the training callbacks of the synthesizers."""
from orvane.common.quillan.quillan import LearningManager, SimpleManager

__all__ = ["LearningManager", "SimpleManager"]
