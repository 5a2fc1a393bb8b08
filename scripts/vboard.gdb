# gdb-multiarch settings for the virtual board, which `make debug` loads.
#
# gdb keeps the registers it has read until the core runs again. A monitor
# command (`monitor reset`) and `load` (which the board follows with a reset,
# as a chip is reset once programmed) change them while the core stays
# halted, and nothing in the remote protocol lets the board tell gdb so:
# have gdb read them again after each.
define hookpost-monitor
maintenance flush register-cache
end
define hookpost-load
maintenance flush register-cache
end
