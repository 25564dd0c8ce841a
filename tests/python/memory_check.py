"""Independent check of an activation memory plan written into a layer graph.

After ``memory_map`` has run, every planned layer (every layer but constants,
copies and reshapes) carries ``block``, its first block with the header blocks
included. This module recomputes, without the planner's code, when each buffer
is made and when it is last needed, and proves that no two buffers needed at the
same time share a block. Graph order comes from NetworkX, the oracle the layer
graph follows.

    summary = check_memory_plan(graph, block_count, outputs=[...], save_layers=[...],
                                opt_map=True)

raises AssertionError naming the first fault and otherwise returns a summary
(lower bound of the plan, sizes, lifetimes) that tests and benchmarks can print.
"""

import math

import networkx as nx
import numpy as np

NOT_PLANNED = ("constant", "copy", "reshape")


def walk_order(graph):
    """Topological order of a layer graph, as NetworkX 2.8 computes it."""
    g = nx.DiGraph()  # keeps insertion order, as OrderedDiGraph did
    g.add_nodes_from(list(graph.nodes))
    g.add_edges_from([tuple(e) for e in graph.edges])
    return list(nx.topological_sort(g))


def element_bytes(datatype):
    """Bytes per element of a buffer: 1 for 8-bit types, else the wider of 4 and the type's width."""
    if datatype is None:
        return 4
    dt = np.dtype(datatype)
    if dt in (np.dtype(np.int8), np.dtype(np.uint8)):
        return 1
    return max(4, dt.itemsize)


def buffer_blocks(record, block_size):
    count = int(np.prod(np.asarray(record["output_shape"], dtype=np.int64), dtype=np.int64))
    return max(1, math.ceil(count * element_bytes(record.get("datatype")) / block_size))


def header_blocks(graph, block_size):
    return math.ceil((graph.number_of_nodes() + 1) * 128 / block_size)


def _names_read(record, layers):
    """Layer names a record refers to: any text value, and the entries of `values`."""
    out = []
    for key, value in record.items():
        if key == "op":
            continue
        if isinstance(value, str) and value in layers:
            out.append(value)
        elif key == "values" and isinstance(value, (list, tuple)):
            out.extend(v for v in value if isinstance(v, str) and v in layers)
    return out


def lifetimes(graph, outputs, save_layers=(), opt_map=True):
    """Planned layers in walk order with the first and last step of their buffers."""
    order = walk_order(graph)
    records = {n: dict(graph.nodes[n]) for n in order}

    def source(name):
        seen = set()
        while records[name]["op"] == "reshape":
            assert name not in seen, f"reshape loop at {name}"
            seen.add(name)
            name = records[name]["input"]
        return name

    planned = [n for n in order if records[n]["op"] not in NOT_PLANNED]
    step = {n: i for i, n in enumerate(planned)}
    last = len(planned) - 1
    life = {n: [step[n], step[n]] for n in planned}

    def need(name, at):
        buf = source(name)
        if buf in step and step[buf] <= at:
            life[buf][1] = max(life[buf][1], at)

    made = -1
    for n in order:
        op = records[n]["op"]
        if n in step:
            made = step[n]
            for r in _names_read(records[n], records):
                need(r, made)
        elif op == "copy" and made >= 0:
            # A copy runs after the last layer made before it and reads its buffers then.
            for r in _names_read(records[n], records):
                need(r, made)
    for n in outputs:
        if n in records:
            need(n, last)
    for n in save_layers:
        if n in records and source(n) in step:
            life[source(n)] = [0, last]
    if not opt_map:
        for n in planned:
            life[n][1] = last
    return planned, life


def check_memory_plan(graph, block_count, outputs, save_layers=(), opt_map=True, block_size=1024):
    """Proves the plan in ``graph``'s ``block`` attributes sound; returns a summary."""
    planned, life = lifetimes(graph, outputs, save_layers, opt_map)
    header = header_blocks(graph, block_size)
    size, start = {}, {}
    for n in graph.nodes:
        record = graph.nodes[n]
        if n not in life:
            assert "block" not in record, f"{n} ({record['op']}) owns no buffer but has a block"
            continue
        assert "block" in record, f"planned layer {n} has no block"
        block = record["block"]
        assert isinstance(block, int) and not isinstance(block, bool), f"block of {n} is {block!r}"
        assert block >= header, f"{n} starts at {block}, inside the {header} header blocks"
        size[n] = buffer_blocks(record, block_size)
        start[n] = block - header
        assert start[n] + size[n] <= block_count, (
            f"{n} ends at block {start[n] + size[n]} past the plan's {block_count} blocks")
    expected_count = max((start[n] + size[n] for n in planned), default=0)
    assert block_count == expected_count, f"plan of {block_count} blocks, layers end at {expected_count}"

    # At every step, the live buffers sorted by start must not overlap.
    steps = len(planned)
    born = sorted(planned, key=lambda n: life[n][0])
    live, lower_bound, i = [], 0, 0
    for k in range(steps):
        while i < len(born) and life[born[i]][0] <= k:
            live.append(born[i])
            i += 1
        live = [n for n in live if life[n][1] >= k]
        lower_bound = max(lower_bound, sum(size[n] for n in live))
        ranges = sorted((start[n], start[n] + size[n], n) for n in live)
        for (s0, e0, a), (s1, e1, b) in zip(ranges, ranges[1:]):
            assert e0 <= s1, (
                f"step {k}: {a} (blocks {s0}..{e0 - 1}) and {b} (blocks {s1}..{e1 - 1}) are live together")
    return {
        "layers": steps,
        "block_count": block_count,
        "lower_bound": lower_bound,
        "total_blocks": sum(size.values()),
        "header_blocks": header,
        "start": start,
        "size": size,
        "life": {n: tuple(v) for n, v in life.items()},
    }
