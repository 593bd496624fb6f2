"""How the stand-in matches the names of datums and events."""


def key(name: str) -> str:
    """Names of datums and events match without regard to case or extra blanks."""
    return " ".join(name.split()).casefold()
