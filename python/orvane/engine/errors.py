"""Errors of the engine binding."""


class ShapePropagationError(Exception):
    """A reader's shape check failed; `graph` holds the failing node `node_name`."""

    def __init__(self, graph, node_name):
        super().__init__(f"Shape propagation failed at node {node_name}")
        self.graph = graph
        self.node_name = node_name
