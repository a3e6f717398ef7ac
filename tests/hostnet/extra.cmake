# The largest route plan goes through the Mac's routing socket route by
# route, in and out, under the sanitizers: minutes on a quiet machine, many
# more with every core busy.
set(TESSARO_SLOW_SUITES "LargestRoutePlan=2400")
