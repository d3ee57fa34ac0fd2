"""The linkage-attack assessment of an original frame against an attacker's frame."""
from orvane.privacy.pellow.pellow import LinkageAttack

__all__ = ["LinkageAttack"]
