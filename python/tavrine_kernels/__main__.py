"""Command line of the package: ``python -m tavrine_kernels {demo,info}``."""
import argparse
import sys


def main(argv=None) -> int:
    from . import __version__

    parser = argparse.ArgumentParser(prog="python -m tavrine_kernels")
    parser.add_argument("--version", action="version", version=f"tavrine_kernels {__version__}",
                        help="print the package version and exit")
    commands = parser.add_subparsers(dest="command", metavar="command", required=True)
    commands.add_parser("demo", help="run every kernel entry on CPU tensors and check it against torch")
    info = commands.add_parser(
        "info", help="show which kernel libraries a first call would use here, and why",
        description="Reports the kernel directory and, for each kernel entry, its library, "
                    "build and symbol; torch; the CUDA driver library. Exits 1 when an entry "
                    "would not find its library or symbol.")
    info.add_argument("--json", action="store_true", help="print the facts as JSON")
    info.add_argument("--kernel-dir", metavar="DIR",
                      help="look in DIR, as after tavrine_kernels._pybridge._set_kernel_dir(DIR)")
    args = parser.parse_args(argv)
    if args.command == "info":
        from . import info as info_command

        return info_command.run(args.json, args.kernel_dir)
    from . import demo

    return demo.run()


if __name__ == "__main__":
    sys.exit(main())
