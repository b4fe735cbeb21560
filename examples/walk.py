"""A walk through the native core, from one captured exchange to its export.

Run with `make demo`. Each step prints what a user of the SDK wants to see.
"""
from korvel_sdk import _korvel_native as native


def step(title: str) -> None:
    print(f"\n== {title}")


def main() -> None:
    step("the module")
    print(f"korvel_sdk._korvel_native {native.__version__}: {', '.join(native.__all__)}")
    print(f"protocol: {', '.join(getattr(native.protocol, '__all__', [])) or '(no parsers yet)'}")
    print(f"codec:    {', '.join(native.codec.__all__)}")

    step("limits (the resource bounds every parser and encoder respects)")
    limits = native.Limits(max_body_bytes=1 << 20)
    for name, default in native.limits_defaults().items():
        value = getattr(limits, name)
        note = "" if value == default else f"   (default {default})"
        print(f"  {name:36} {value}{note}")

    step("span vocabulary (korvel value -> schema number)")
    for table, entries in native.codec.vocabulary_tables().items():
        shown = ", ".join(f"{k}={v}" for k, v in list(entries.items())[:4])
        more = f", ... ({len(entries)} in all)" if len(entries) > 4 else ""
        print(f"  {table:18} {shown}{more}")


if __name__ == "__main__":
    main()
