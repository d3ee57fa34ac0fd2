"""The network side shared by the engines: layers, learned values, the module registry."""
