"""A first run of kavix_python: one formula, three semantics, a short trace.

The formula asks that whenever the speed goes above 30, the brake is pressed
within the next two seconds. The trace is made here: one sample of each
signal every half second, the speed rising and falling, the brake late once.

scripts/example.sh builds the module, installs it into the checkout's .venv
and runs this file; after that, from the root of the checkout:

    .venv/bin/python examples/quickstart.py
"""

import math

import kavix_python
from kavix_python import Monitor, parse_formula

formula = parse_formula("G[0, 4]((speed > 30) -> F[0, 2](brake > 0.5))")
print(f"kavix_python {kavix_python.__version__}")
print(f"formula: {formula}")


def trace():
    """(signal, value, timestamp) samples: speed and brake every 0.5 s for 12 s."""
    samples = []
    for i in range(25):
        t = i * 0.5
        speed = 25.0 + 10.0 * math.sin(t / 2.0)
        # The driver brakes while fast, except for a late reaction around 3 s.
        brake = 1.0 if speed > 30.0 and not 2.5 <= t <= 4.5 else 0.0
        samples.append(("speed", round(speed, 2), t))
        samples.append(("brake", brake, t))
    return samples


samples = trace()

# True/false verdicts, each given once the two windows are complete.
qualitative = Monitor(formula, semantics="DelayedQualitative")
print()
print(qualitative)
print("Verdicts, one sample at a time:")
for signal, value, timestamp in samples:
    output = qualitative.update(signal, value, timestamp)
    if output.has_verdicts():
        print(output)

# The same trace in one batch, as real robustness: how far the trace is from
# changing the verdict (negative means violated).
quantitative = Monitor(formula, semantics="DelayedQuantitative")
output = quantitative.update_batch(samples)
print()
print("Robustness of the whole trace, fed as one batch:")
for timestamp, robustness in output.verdicts():
    print(f"  t={timestamp:4.1f}s  robustness {robustness:6.2f}")

# Robustness intervals: bounds on the robustness of each time that narrow as
# samples arrive, given before the windows are complete. Here: how the
# interval of t=0 narrows, read from the raw outputs of `to_dict`.
rosi = Monitor(formula, semantics="Rosi")
print()
print("Robustness interval of t=0 as the samples arrive:")
last = None
for signal, value, timestamp in samples:
    for evaluation in rosi.update(signal, value, timestamp).to_dict()["evaluations"]:
        for out in evaluation["outputs"]:
            if out["timestamp"] == 0.0 and out["value"] != last:
                last = out["value"]
                print(f"  after {signal} at {timestamp:4.1f}s: [{last[0]:.2f}, {last[1]:.2f}]")
print()
print("One more instant for the robustness monitor, the output of its last sample as a dictionary:")
quantitative.update("speed", 20.0, 12.5)
print(quantitative.update("brake", 0.0, 12.5).to_dict())
