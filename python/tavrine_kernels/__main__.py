"""Command line of the package: ``python -m tavrine_kernels demo``."""
import argparse
import sys


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tavrine_kernels")
    commands = parser.add_subparsers(dest="command", metavar="command", required=True)
    commands.add_parser("demo", help="run every kernel entry on CPU tensors and check it against torch")
    parser.parse_args(argv)
    from . import demo

    return demo.run()


if __name__ == "__main__":
    sys.exit(main())
