#!/usr/bin/python3
"""The network lab: real ozra-sidecar nodes, each in a network namespace of
its own, joined by a bridge that has no link to the machine's interfaces.

  netlab run SCENARIO_FILE [--nodes N] [--minutes M] [--seed S] --out DIR
      [--build-dir DIR]
  netlab report DIR      makes DIR's report again from what its run kept
  netlab selftest --out DIR
      runs the scenarios of lab/selftest, each made to break some
      expectations: exit 0 when exactly those fail and the others hold

Exit 0 when every expectation of the scenario holds, 1 when one does not,
2 when the lab cannot run here (not root, a missing program, no tbf, no
Release build). Latency is not emulated: this kernel has no netem.
"""

import argparse
import json
import os
import subprocess
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from labkit import net, report, scenario, teardown  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("scenario")
    run.add_argument("--nodes", type=int)
    run.add_argument("--minutes", type=float)
    run.add_argument("--seed", type=int)
    run.add_argument("--out", required=True)
    run.add_argument("--build-dir", default=os.path.join(scenario.ROOT, "build", "release"))
    again = sub.add_parser("report")
    again.add_argument("dir")
    selftest = sub.add_parser("selftest")
    selftest.add_argument("--out", required=True)
    selftest.add_argument("--build-dir", default=os.path.join(scenario.ROOT, "build", "release"))
    options = parser.parse_args()
    if options.command == "selftest":
        return self_test(options.out, options.build_dir)
    if options.command == "report":
        try:
            figures = report.rewrite(options.dir)
        except OSError as error:
            print(f"netlab: {error}", file=sys.stderr)
            return 2
        return summary(figures, options.dir)

    binary = os.path.join(options.build_dir, "node", "ozra-sidecar")
    store_tool = os.path.join(options.build_dir, "node", "store_fixture_chain")
    try:
        net.check_machine()
        for program in (binary, store_tool):
            if not os.access(program, os.X_OK):
                raise net.SetupError(f"{program} is missing: build the Release targets ozra-sidecar and "
                                     f"store_fixture_chain first")
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise net.SetupError("python3-matplotlib is missing (scripts/setup installs it)")
        chosen = scenario.load(options.scenario, options.nodes, options.minutes, options.seed)
    except (net.SetupError, OSError, ValueError) as error:
        print(f"netlab: {error}", file=sys.stderr)
        return 2

    removed = teardown.remove_leftovers()
    if removed:
        print(f"netlab: removed what a killed run left: {', '.join(removed)}")
    os.makedirs(options.out, exist_ok=True)
    tear = teardown.Teardown()
    tear.install_signals()
    the_run = scenario.Run(chosen, binary, store_tool, options.out, tear)
    try:
        the_run.run()
        report.snapshot(the_run, options.out)
        figures = report.write(the_run, options.out)
    except net.SetupError as error:
        print(f"netlab: {error}", file=sys.stderr)
        return 2
    except teardown.Interrupted as why:
        print(f"netlab: interrupted ({why}); removing the lab", file=sys.stderr)
        return 1
    except Exception:
        traceback.print_exc()
        print("netlab: the run failed; logs are in " + os.path.join(options.out, "logs"), file=sys.stderr)
        return 1
    finally:
        tear.run()
    return summary(figures, options.out)


def self_test(out_dir, build_dir):
    """Each scenario of lab/selftest marks the expectations it is made to
    break with "must_fail"; a lab whose checks cannot fail passes them."""
    folder = os.path.join(HERE, "selftest")
    wrong = []
    for name in sorted(f for f in os.listdir(folder) if f.endswith(".json")):
        path, out = os.path.join(folder, name), os.path.join(out_dir, name[:-5])
        code = subprocess.run([sys.executable, os.path.abspath(__file__), "run", path, "--out", out,
                               "--build-dir", build_dir]).returncode
        if code == 2:
            return 2
        try:
            with open(os.path.join(out, "report.json")) as f:
                held = {e["name"]: e["ok"] for e in json.load(f)["expectations"]}
        except (OSError, ValueError, KeyError):
            wrong.append(f"{name}: no report (exit {code})")
            continue
        with open(path) as f:
            for e in json.load(f)["expectations"]:
                name_e = e.get("name", e["kind"])
                if held.get(name_e) is not (not e.get("must_fail", False)):
                    wrong.append(f"{name}: {name_e} {'held' if held.get(name_e) else 'failed'}")
    for line in wrong:
        print(f"netlab selftest: WRONG {line}")
    print(f"netlab selftest: {'every made-to-fail expectation failed and the others held' if not wrong else 'see above'}")
    return 1 if wrong else 0


def summary(figures, out_dir):
    failed = [e for e in figures["expectations"] if not e["ok"]]
    for e in figures["expectations"]:
        print(f"netlab: {'ok  ' if e['ok'] else 'FAIL'} {e['name']}: {e['detail']}")
    print(f"netlab: report in {os.path.join(out_dir, 'report.md')}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
