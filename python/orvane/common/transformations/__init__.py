"""Network layers.  The residual stack is the network of the module registry named "resnet"."""
from orvane.common.module import register as _register
from orvane.common.transformations.resnet import ResnetTransformation
from orvane.common.transformations.transformation import Transformation

_register("resnet", ResnetTransformation)

__all__ = ["ResnetTransformation", "Transformation"]
