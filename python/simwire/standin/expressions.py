"""Arithmetic on the simulation time ``t`` for scenario files.

An expression such as ``1500 + 200 * sin(t / 30)`` is parsed once and checked:
only numbers, ``t``, ``pi``, ``e``, the operators + - * / // % ** and
comparisons, ``a if c else b``, and the functions listed in ``FUNCTIONS`` are
allowed, so a scenario file cannot run arbitrary code.
"""

import ast
import math
import operator
from typing import Any, Callable, Dict, Optional, Union

from .._error_root import Error

Number = Union[int, float]
OfTime = Callable[[float], Any]

FUNCTIONS: Dict[str, Callable[..., Any]] = {
    name: getattr(math, name)
    for name in (
        "sin",
        "cos",
        "tan",
        "asin",
        "acos",
        "atan",
        "atan2",
        "sqrt",
        "exp",
        "log",
        "log10",
        "floor",
        "ceil",
        "fmod",
        "hypot",
        "radians",
        "degrees",
    )
}
FUNCTIONS.update({"abs": abs, "min": min, "max": max, "round": round})
NAMES: Dict[str, float] = {"pi": math.pi, "e": math.e}

_BINARY: Dict[type, Callable[[Any, Any], Any]] = {
    ast.Add: operator.add,
    ast.Sub: operator.sub,
    ast.Mult: operator.mul,
    ast.Div: operator.truediv,
    ast.FloorDiv: operator.floordiv,
    ast.Mod: operator.mod,
    # Float powers: an integer tower like 9 ** 9 ** 9 would never end.
    ast.Pow: lambda base, exponent: math.pow(base, exponent),
}
_UNARY: Dict[type, Callable[[Any], Any]] = {
    ast.UAdd: operator.pos,
    ast.USub: operator.neg,
    ast.Not: operator.not_,
}
_COMPARE: Dict[type, Callable[[Any, Any], Any]] = {
    ast.Lt: operator.lt,
    ast.LtE: operator.le,
    ast.Gt: operator.gt,
    ast.GtE: operator.ge,
    ast.Eq: operator.eq,
    ast.NotEq: operator.ne,
}


class ExpressionError(Error, ValueError):
    """An expression that is not allowed or not understood."""


def _constant(node: ast.AST) -> Optional[Number]:
    # 3.7 parses numbers as Num; 3.8 and later as Constant.
    kind = type(node).__name__
    if kind == "Constant":
        value = getattr(node, "value")
    elif kind == "Num":
        value = getattr(node, "n")
    else:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ExpressionError("only numbers may stand in an expression, not %r" % (value,))
    return value


def _compile(node: ast.AST) -> OfTime:
    """Turns a checked syntax tree into a function of t."""
    value = _constant(node)
    if value is not None:
        return lambda t: value
    if isinstance(node, ast.Name):
        if node.id == "t":
            return lambda t: t
        if node.id in NAMES:
            named = NAMES[node.id]
            return lambda t: named
        raise ExpressionError("unknown name %r (use t, pi, e)" % node.id)
    if isinstance(node, ast.BinOp) and type(node.op) in _BINARY:
        apply, left, right = _BINARY[type(node.op)], _compile(node.left), _compile(node.right)
        return lambda t: apply(left(t), right(t))
    if isinstance(node, ast.UnaryOp) and type(node.op) in _UNARY:
        unary, operand = _UNARY[type(node.op)], _compile(node.operand)
        return lambda t: unary(operand(t))
    if isinstance(node, ast.Compare) and all(type(op) in _COMPARE for op in node.ops):
        first = _compile(node.left)
        rest = [
            (_COMPARE[type(op)], _compile(right)) for op, right in zip(node.ops, node.comparators)
        ]

        def compare(t: float) -> int:
            left = first(t)
            for apply, right in rest:
                value = right(t)
                if not apply(left, value):
                    return 0
                left = value
            return 1

        return compare
    if isinstance(node, ast.IfExp):
        test, body, orelse = _compile(node.test), _compile(node.body), _compile(node.orelse)
        return lambda t: body(t) if test(t) else orelse(t)
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and not node.keywords:
        function = FUNCTIONS.get(node.func.id)
        if function is None:
            raise ExpressionError(
                "unknown function %r (known: %s)" % (node.func.id, ", ".join(sorted(FUNCTIONS)))
            )
        arguments = [_compile(argument) for argument in node.args]
        return lambda t: function(*[argument(t) for argument in arguments])
    raise ExpressionError("%s is not allowed in an expression" % type(node).__name__)


def compile_expression(source: object) -> OfTime:
    """A function of the simulation time for ``source``; raises
    ExpressionError for anything but the arithmetic described above."""
    if not isinstance(source, str):
        raise ExpressionError("an expression is a string, not %r" % (source,))
    try:
        tree = ast.parse(source.strip(), mode="eval")
    except SyntaxError as error:
        raise ExpressionError("%r is not an expression: %s" % (source, error.msg))
    return _compile(tree.body)
