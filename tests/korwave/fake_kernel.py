"""The kernel-shaped object of the kernel-road tests (fixtures in conftest.py).

`FakeKernel` has the members that the IR classes and the pass stages read:
`name`, `instruction_list`, `compile_params` (the default compile parameters
unless given), `pass_params`, `instr_target_map`, `with_error` (which records
every call and, like a real kernel, raises the error class of the first
record) and `node_line`.
"""

DEFAULT_COMPILE_PARAMS = {
    "trig_align_time": 11,
    "ddr_play_bwidth": 2,
    "da_srate": 8e9,
    "ad_srate": 8e9,
    "base_clock": 32e-9,
    "target_chnl_type": "da",
}


class FakeKernel:
    def __init__(self, compile_params=None, instr_target_map=None, instruction_list=None,
                 pass_params=None, name="fake"):
        self.name = name
        self.compile_params = dict(DEFAULT_COMPILE_PARAMS) if compile_params is None else compile_params
        self.instr_target_map = {} if instr_target_map is None else instr_target_map
        self.instruction_list = [] if instruction_list is None else instruction_list
        self.pass_params = {} if pass_params is None else pass_params
        self.errors_seen = []  # every list handed to with_error

    def with_error(self, error):
        if type(error) is not list:
            raise TypeError("error must be a list")
        self.errors_seen.append(list(error))
        if error:
            record = error[0]
            raise record[4]("[error %s]-%s %s" % (record[5], record[4].__name__, record[0]))

    def node_line(self, error_ir):
        return error_ir.line
