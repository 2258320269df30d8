@0xb3c1f0e2d4a59687;
# The minimal call of the benchmarks: nothing in, nothing out.

interface Echo {
  ping @0 () -> ();
}
