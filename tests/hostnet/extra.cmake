# The largest route plan goes into the Mac's routing socket in runs and
# comes out route by route, under the sanitizers: minutes on a quiet
# machine, half an hour with every core busy.
set(TESSARO_SLOW_SUITES "LargestRoutePlan=3600")
