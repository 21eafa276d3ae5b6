// InstructionQ: the item list, the variable registers and the command methods.
#include "kw.hpp"

#include <zyv/lookup.hpp>
#include <zyv/seq.hpp>

#include <cmath>
#include <cstdint>

namespace kw {

// ---------------------------------------------------------------- state
py::object queue_init(const Call& c) {
    // `a` follows kQueueInit. The two optional arguments can come back null when omitted, which is
    // why each goes through or_default with None.
    auto a = zyv::bound(c, kQueueInit);
    PyObject* self = c.self();
    // i_set is the program: top-level commands and blocks in the order they were added. length and
    // compile read it, and append_ins writes it.
    zyv::setattr(self, ZYV_NAME("i_set"), py::list().ptr());
    // f_set and e_set start empty. They are filled only through ins_frame and ins_envelope below,
    // after every other attribute is in place, because those methods may read this state.
    zyv::setattr(self, ZYV_NAME("f_set"), py::dict().ptr());
    zyv::setattr(self, ZYV_NAME("e_set"), py::dict().ptr());
    // symbol_set maps variable names to registers, and symbol_idx is the last register handed out.
    // Starting at -1 makes the first _map_var give 0 (-1 + 1).
    zyv::setattr(self, ZYV_NAME("symbol_set"), py::dict().ptr());
    PyObject* minus_one = zyv::int_const<-1>();
    zyv::setattr(self, ZYV_NAME("symbol_idx"), minus_one);
    // While is_first_trig is true, wait_for_trigger appends no wait in front of its trigger wait.
    // clear() sets it back to True.
    zyv::setattr(self, ZYV_NAME("is_first_trig"), Py_True);
    // With last_ins None, an end() on an empty queue does not see a QInsWait and appends one
    // before its QInsEnd.
    zyv::setattr(self, ZYV_NAME("last_ins"), Py_None);
    PyObject* freqs = or_default(a[0], Py_None);
    PyObject* envelopes = or_default(a[1], Py_None);
    // Called through the method, so a subclass's ins_frame is used. On a plain InstructionQ,
    // queue_ins_frame raises RuntimeError, so any non-None freqs fails there; InsChannel files the
    // frames.
    if (freqs != Py_None) {
        for (py::handle f : py::reinterpret_borrow<py::iterable>(freqs)) zyv::call_method(self, ZYV_NAME("ins_frame"), f.ptr());
    }
    // Envelopes are filed after all frames, through ins_envelope on the same terms as the frames.
    if (envelopes != Py_None) {
        for (py::handle e : py::reinterpret_borrow<py::iterable>(envelopes))
            zyv::call_method(self, ZYV_NAME("ins_envelope"), e.ptr());
    }
    return py::none();
}

// borrow returns a new reference to self, so `with q as x` binds the queue itself.
py::object queue_enter(const Call& c) {
    zyv::bound(c, kQueueEnter);
    return zyv::borrow(c.self());
}

// Returning None (false) lets any exception of the with body propagate. InsLoop replaces this pair
// with its own.
py::object queue_exit(const Call& c) {
    zyv::bound(c, kQueueExit);
    return py::none();
}

namespace {

// An exact list is emptied in place with the equivalent of `del list[:]`. The i_set object stays
// the same, so anyone holding it sees the emptying. Any other type gets its own clear().
void clear_list(PyObject* list) {
    if (PyList_CheckExact(list)) {
        if (PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr) < 0) throw py::error_already_set();
    } else {
        zyv::call_method(list, ZYV_NAME("clear"));
    }
}

}  // namespace

py::object queue_clear(const Call& c) {
    zyv::bound(c, kQueueClear);
    PyObject* self = c.self();
    // Raises only for a block whose channel has ended. A plain queue, or a block already dropped,
    // passes on to the clearing.
    refuse_clear(self);
    // The blocks it drops are marked only once they are all found and out of
    // the queue: a clear() that fails part way leaves every block as it was.
    std::vector<py::object> dropped = blocks_within(self);
    // blocks_within ran before the items were cleared, so the blocks are still found through
    // i_set; marking them must wait until the list is empty.
    clear_list(zyv::getattr(self, ZYV_NAME("i_set")).ptr());
    mark_dropped(dropped);
    // A new dict is set rather than the old one emptied, so a table held from before keeps its
    // mappings. f_set, e_set and last_ins are left alone: right after clear(), end() still looks
    // at the last command added before the clear.
    zyv::setattr(self, ZYV_NAME("symbol_set"), py::dict().ptr());
    PyObject* minus_one = zyv::int_const<-1>();
    zyv::setattr(self, ZYV_NAME("symbol_idx"), minus_one);
    zyv::setattr(self, ZYV_NAME("is_first_trig"), Py_True);
    return py::none();
}

py::object queue_length(const Call& c) {
    // need_args(c, 1, ...) accepts only self, as a property getter is called. A block in i_set is
    // one item, so its commands do not add to the count.
    zyv::need_args(c, 1, "length");
    py::object items = zyv::getattr(c.self(), ZYV_NAME("i_set"));
    Py_ssize_t n = PyObject_Size(items.ptr());
    if (n < 0) throw py::error_already_set();
    return zyv::steal(PyLong_FromSsize_t(n));
}

py::object queue_ins_frame(const Call& c) {
    // bound runs first, so a wrong argument list is reported before the refusal itself.
    zyv::bound(c, kQueueInsFrame);
    zyv::raise(PyExc_RuntimeError, "Cannot create a new frame in the branch");
}

py::object queue_ins_envelope(const Call& c) {
    zyv::bound(c, kQueueInsEnvelope);
    zyv::raise(PyExc_RuntimeError, "Cannot create a new envelope in the branch");
}

// ---------------------------------------------------------------- closed queues
namespace {

// isinstance(obj, end_cls), asked of a queue's last item at every command.
bool is_end(PyObject* obj, PyObject* end_cls) {
    // The static table persists across calls and across all queues, and is handed to
    // kept_isinstance on every lookup.
    static IsinstanceTable kept;
    return kept_isinstance(kept, obj, end_cls);
}

// Whether the queue's last item is an instance of end_cls (a class).
bool ends_with(PyObject* queue, PyObject* end_cls) {
    // A missing i_set (instance_value gives an empty object) means the object is not yet a queue,
    // so it has not ended.
    py::object items = instance_value(queue, ZYV_NAME("i_set"));
    if (!items) return false;  // not a queue (yet): nothing to end
    py::object last;
    if (PyList_CheckExact(items.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        if (n) last = zyv::list_item(items.ptr(), n - 1);  // held: the test may run user code
    } else {
        // A non-list i_set is read through the sequence protocol: its size first, then item n - 1.
        // An error from either propagates.
        Py_ssize_t n = PyObject_Size(items.ptr());
        if (n < 0) throw py::error_already_set();
        if (n) last = zyv::steal(PySequence_GetItem(items.ptr(), n - 1));
    }
    return last && is_end(last.ptr(), end_cls);
}

[[noreturn]] void refuse_ended(const char* what) {
    raise_text(PyExc_RuntimeError, {"The queue has ended: ", what,
                                    " cannot be added after its end (its end() or the one that compile() "
                                    "appended); clear() starts it again"});
}

[[noreturn]] void refuse_dropped(const char* what) {
    raise_text(PyExc_RuntimeError, {"The block belongs to a queue that clear() emptied: ", what,
                                    " cannot be added to it (it is no longer in the queue, so nothing added "
                                    "to it would run)"});
}

// dropped is tested before ended, so a dropped block whose old channel later ended still reports
// being dropped.
enum class Closed { open, ended, dropped };

// A block still held by the user after its channel has ended, or after a
// clear() dropped it, is closed too: what it took would change the program of
// an ended queue, or go nowhere.  Its channel is looked at on every command,
// so that an end put in the channel's items by any road closes it at once.
Closed block_state(PyObject* block, PyObject* end_cls) {
    if (is_dropped(block)) return Closed::dropped;
    py::object channel = instance_value(block, ZYV_NAME("channel"));
    // A block with no channel, a None channel, or itself as channel is treated as open: there is
    // no other queue whose end could close it.
    if (!channel || channel.is_none() || channel.ptr() == block) return Closed::open;
    // The channel's items are read at every call, not cached. A QInsEnd that reached the channel
    // by any means, such as end() or compile(), closes the block at once.
    return ends_with(channel.ptr(), end_cls) ? Closed::ended : Closed::open;
}

void refuse_closed_block(PyObject* self, const char* what, PyObject* end_cls) {
    // Both refuse_ functions are [[noreturn]], so no case falls through into the next.
    switch (block_state(self, end_cls)) {
        case Closed::dropped: refuse_dropped(what);
        case Closed::ended: refuse_ended(what);
        case Closed::open: break;
    }
}

}  // namespace

void refuse_closed_block(PyObject* self, const char* what) {
    // The QInsEnd class is looked up once per call and passed down, so block_state and ends_with
    // test against the same object.
    py::object end_cls = global(G::QInsEnd);
    refuse_closed_block(self, what, end_cls.ptr());
}

// A queue has ended when its last item is a QInsEnd: its end(), or the one that
// a compile() appended.  Nothing may follow it until clear() empties the queue.
void refuse_closed(PyObject* self, const char* what) {
    py::object end_cls = global(G::QInsEnd);
    // Two checks apply. For a block, its channel's state comes first; then the queue's own items.
    // Example: a channel whose last item is a QInsEnd refuses "wait" through ends_with; a block in
    // that channel refuses it through the first check.
    if (is_block(self)) refuse_closed_block(self, what, end_cls.ptr());
    if (ends_with(self, end_cls.ptr())) refuse_ended(what);
}

// compile() closes the queue it compiles with a wait and an end of its own
// when the compiled list lacks them: refused where commands are, in its own
// words.
void refuse_closed_block_compile(PyObject* self, const char* verb) {
    py::object end_cls = global(G::QInsEnd);
    // Same states as refuse_closed_block, but each message names the verb passed in and the
    // closing wait and end that compile() would add.
    switch (block_state(self, end_cls.ptr())) {
        case Closed::dropped:
            raise_text(PyExc_RuntimeError,
                       {"The block's queue was emptied by clear(): ", verb,
                        " of the block is refused (the block is no longer in the queue, so the closing wait and "
                        "end that compile() adds to it would never run)"});
        case Closed::ended:
            raise_text(PyExc_RuntimeError,
                       {"The block's queue has ended: ", verb,
                        " of the block is refused (it would add a closing wait and end to the block after its "
                        "queue's end); the channel's clear() starts the queue again"});
        case Closed::open: break;
    }
}

void refuse_closed_compile(PyObject* self, const char* verb) {
    // The same order as refuse_closed: the block's channel state first, then the queue's own last
    // item.
    if (is_block(self)) refuse_closed_block_compile(self, verb);
    py::object end_cls = global(G::QInsEnd);
    if (ends_with(self, end_cls.ptr()))
        raise_text(PyExc_RuntimeError, {"The queue has ended: ", verb,
                                        " is refused (it would add a closing wait and end after the queue's end); "
                                        "clear() starts it again"});
}

void refuse_clear(PyObject* self) {
    if (!is_block(self)) return;
    py::object end_cls = global(G::QInsEnd);
    // Only the ended state is refused. Clearing a dropped block, or any plain queue, goes ahead.
    if (block_state(self, end_cls.ptr()) == Closed::ended)
        zyv::raise(PyExc_RuntimeError,
                   "The block's queue has ended: the block cannot be cleared after its queue's end (that would "
                   "change the ended queue's program); the channel's own clear() starts the queue again");
}

bool in_open_queue(PyObject* block) {
    py::object end_cls = global(G::QInsEnd);
    // False for a dropped block or one whose channel has ended. end() relies on this, so such a
    // block reaches refuse_closed's messages rather than the in-block refusal.
    if (block_state(block, end_cls.ptr()) != Closed::open) return false;
    py::object channel = instance_value(block, ZYV_NAME("channel"));
    return channel && !channel.is_none() && channel.ptr() != block;
}

namespace {

void append_ins(PyObject* self, PyObject* cmd) {
    // last_ins is set before the item is appended, and it is set to blocks as well as commands.
    zyv::setattr(self, ZYV_NAME("last_ins"), cmd);
    py::object items = zyv::getattr(self, ZYV_NAME("i_set"));
    if (PyList_CheckExact(items.ptr())) {
        if (PyList_Append(items.ptr(), cmd) < 0) throw py::error_already_set();
    } else {
        zyv::call_method(items.ptr(), ZYV_NAME("append"), cmd);
    }
}

}  // namespace

py::object queue_append_ins(const Call& c) {
    auto a = zyv::bound(c, kQueueAppendIns);
    // Beside appending, the Python-callable _append_ins also passes the queue and item to
    // note_added. The in-place road in append() below calls only append_ins.
    append_ins(c.self(), a[0]);
    note_added(c.self(), a[0]);
    return py::none();
}

py::object queue_map_var(const Call& c) {
    auto a = zyv::bound(c, kQueueMapVar);
    PyObject *self = c.self(), *var = a[0];
    py::object table = zyv::getattr(self, ZYV_NAME("symbol_set"));
    // A name already in the table keeps its register. Asking twice for "a" gives the same number
    // and consumes nothing.
    int has = PySequence_Contains(table.ptr(), var);
    if (has < 0) throw py::error_already_set();
    if (has) return zyv::steal(PyObject_GetItem(table.ptr(), var));
    PyObject* one = zyv::int_const<1>();
    PyObject* limit = zyv::int_const<kRegisters>();
    py::object idx = zyv::getattr(self, ZYV_NAME("symbol_idx"));
    // symbol_idx is stored before the limit test and then read back. Once the limit is reached,
    // the stored index stays past it, so every later new name is refused too until clear() sets it
    // back to -1.
    idx = zyv::steal(PyNumber_Add(idx.ptr(), one));
    zyv::setattr(self, ZYV_NAME("symbol_idx"), idx.ptr());
    idx = zyv::getattr(self, ZYV_NAME("symbol_idx"));
    // The test is idx >= kRegisters, so registers 0 up to kRegisters - 1 are handed out; the first
    // name that would need kRegisters is refused.
    int full = PyObject_RichCompareBool(idx.ptr(), limit, Py_GE);
    if (full < 0) throw py::error_already_set();
    if (full) zyv::raise(PyExc_RuntimeError, "Up to 16 variables can be configured");
    // Only a name that got a register within the limit is entered in the table.
    if (PyObject_SetItem(table.ptr(), var, idx.ptr()) < 0) throw py::error_already_set();
    return idx;
}

namespace {

// ---------------------------------------------------------------- commands
// Appends `cmd` through the queue's own _append_ins and returns it (the body
// runs in place when the queue has the method of this class).
py::object append(PyObject* self, py::object cmd) {
    // The body runs in place only when the queue's _append_ins resolves to InstructionQ's own, as
    // kept at module init. An override in a subclass is always called.
    if (zyv::finds_own_member(self, ZYV_NAME("_append_ins"), refs().own_append_ins))
        append_ins(self, cmd.ptr());
    else
        zyv::call_method(self, ZYV_NAME("_append_ins"), cmd.ptr());
    // The command is returned, so each command method hands the caller the object it appended.
    return cmd;
}

}  // namespace

py::object queue_wait(const Call& c) {
    zyv::bound(c, kQueueWait);
    PyObject* self = c.self();
    // The closed-queue check comes before the tag is drawn, so a refused call appends nothing.
    refuse_closed(self, "wait");
    py::object cls = global(G::QInsWait);
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), ZYV_NAMES("tag"), {tag.ptr()}));
}

py::object queue_wait_for_trigger(const Call& c) {
    zyv::bound(c, kQueueWaitForTrigger);
    PyObject* self = c.self();
    refuse_closed(self, "wait_for_trigger");
    // When is_first_trig is false, the leading wait goes through self.wait(), so it is checked and
    // appended like any other wait, and the trigger wait follows it.
    if (!zyv::truth(zyv::getattr(self, ZYV_NAME("is_first_trig")).ptr())) zyv::call_method(self, ZYV_NAME("wait"));
    py::object cls = global(G::QInsWaitTrig);
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), ZYV_NAMES("tag"), {tag.ptr()}));
}

namespace {

// `known`: the name must have a register already (ins_add), in the table that
// the queue's variables live in: its channel's (channel_of).
py::object mov(const Call& c, const Params<2>& p, PyObject* type, const char* what, bool known) {
    auto a = zyv::bound(c, p);
    PyObject* self = c.self();
    // Exact type checks: a str or int subclass, and so also a bool for value, is refused before
    // the queue's state is looked at.
    zyv::require_exact(a[0], &PyUnicode_Type, "reg");
    zyv::require_exact(a[1], &PyLong_Type, "value");
    refuse_closed(self, what);
    // Variables live in the channel's symbol_set, so a block checks names against the same table
    // its channel fills.
    py::object channel = channel_of(self);
    py::object table = zyv::getattr(channel.ptr(), ZYV_NAME("symbol_set"));
    if (!zyv::contains(table.ptr(), a[0])) {
        if (known) raise_text(PyExc_RuntimeError, {"The specified variable ", a[0], " does not exist"});
        // A name that ins_variable is setting for the first time goes to refuse_17th_register with
        // the channel before any register is taken.
        refuse_17th_register(channel.ptr(), a[0]);
    }
    py::object cls = global(G::QInsMov);
    // The register comes from self._map_var, which on a block is block_map_var. Example:
    // ins_variable('a', 3) on a fresh channel maps 'a' to 0 and appends QInsMov(reg=0, value=3,
    // type='=').
    py::object reg = zyv::call_method(self, ZYV_NAME("_map_var"), a[0]);
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), ZYV_NAMES("tag", "reg", "value", "type"), {tag.ptr(), reg.ptr(), a[1], type}));
}

}  // namespace

py::object queue_ins_variable(const Call& c) {
    // The type string is made once per process and interned. ins_add uses "+" in the same way.
    static PyObject* type = PyUnicode_InternFromString("=");
    return mov(c, kQueueInsVariable, type, "ins_variable", false);
}

py::object queue_ins_add(const Call& c) {
    static PyObject* type = PyUnicode_InternFromString("+");
    return mov(c, kQueueInsAdd, type, "ins_add", true);
}

py::object queue_ins_reset_frame(const Call& c) {
    auto a = zyv::bound(c, kQueueInsResetFrame);
    PyObject* self = c.self();
    refuse_closed(self, "ins_reset_frame");
    py::object cls = global(G::QInsResetF);
    // Only the frame's tag goes into the command. The flag is passed on as given, as the command's
    // type.
    py::object frame = zyv::getattr(a[1], ZYV_NAME("tag"));
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), ZYV_NAMES("tag", "type", "frame"), {tag.ptr(), a[0], frame.ptr()}));
}

py::object queue_inc_phase(const Call& c) {
    auto a = zyv::bound(c, kQueueIncPhase);
    PyObject* self = c.self();
    refuse_closed(self, "inc_phase");
    py::object cls = global(G::QInsIncPhase);
    py::object frame = zyv::getattr(a[0], ZYV_NAME("tag"));
    double phase;
    // When number_param gives a number, refuse_without_float lets a finite value or any float
    // through, including a float inf or nan. It refuses a non-finite value only when the argument
    // has no float conversion. The command keeps a[1] itself, not the double.
    if (number_param(c, kQueueIncPhase.qualname, "phase", a[1], phase)) refuse_without_float(a[1], phase, "inc_phase phase");
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), ZYV_NAMES("tag", "phase", "frame"), {tag.ptr(), a[1], frame.ptr()}));
}

namespace {

// A width in seconds: a real number, finite and at least 0, or a QNumber.
void check_width(const Call& c, const char* qualname, PyObject* width, const char* what) {
    double x;
    // check_range needs a finite value, so inf is refused even though HUGE_VAL is the upper bound,
    // and nan fails every comparison. Example: -1e-9 raises "… must be finite and at least 0
    // seconds, not …".
    if (number_param(c, qualname, "width", width, x)) check_range(width, x, 0.0, HUGE_VAL, what, "finite and at least 0 seconds");
}

}  // namespace

py::object queue_play_wave(const Call& c) {
    auto a = zyv::bound(c, kQueuePlayWave);
    PyObject* self = c.self();
    refuse_closed(self, "play_wave");
    PyObject* wave = a[0];
    // A wave that is not a Signal raises RuntimeError, not TypeError, and this happens before any
    // number is read.
    if (!isinstance(wave, G::Signal))
        raise_text(PyExc_RuntimeError, {"The parameter wave should be Signal, not ", text_of_type(wave)});
    double amp;
    // Omitted arguments are null and skip their checks. Amplitude is held to [0, 1]: 1.5 or nan
    // gives ValueError. Frequency and phase face only the finite-or-float test.
    if (a[1] && number_param(c, kQueuePlayWave.qualname, "amp", a[1], amp))
        check_range(a[1], amp, 0.0, 1.0, "play_wave amplitude", "from 0 to 1");
    double x;
    if (a[2] && number_param(c, kQueuePlayWave.qualname, "freq", a[2], x)) refuse_without_float(a[2], x, "play_wave frequency");
    if (a[3] && number_param(c, kQueuePlayWave.qualname, "phase", a[3], x)) refuse_without_float(a[3], x, "play_wave phase");
    PyObject* one = zyv::int_const<1>();
    PyObject* zero = zyv::int_const<0>();
    py::object cls = global(G::QInsPlayWave);
    // The Signal's frame and envelope contribute their tags. The command gets these, and the
    // caller's original amp, freq and phase objects, with defaults 1, 0 and 0.
    py::object frame = zyv::getattr(zyv::getattr(wave, ZYV_NAME("frame")).ptr(), ZYV_NAME("tag"));
    py::object envelop = zyv::getattr(zyv::getattr(wave, ZYV_NAME("envelope")).ptr(), ZYV_NAME("tag"));
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), ZYV_NAMES("tag", "frame", "envelop", "amp", "attach_freq", "attach_phase"),
                              {tag.ptr(), frame.ptr(), envelop.ptr(), or_default(a[1], one), or_default(a[2], zero), or_default(a[3], zero)}));
}

py::object queue_play_zero(const Call& c) {
    auto a = zyv::bound(c, kQueuePlayZero);
    PyObject* self = c.self();
    refuse_closed(self, "play_zero");
    // The width is checked only after refuse_closed, so an ended queue refuses the call whatever
    // the width.
    check_width(c, kQueuePlayZero.qualname, a[0], "play_zero width");
    py::object cls = global(G::QInsPlayZero);
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), ZYV_NAMES("tag", "width"), {tag.ptr(), a[0]}));
}

py::object queue_end(const Call& c) {
    zyv::bound(c, kQueueEnd);
    PyObject* self = c.self();
    // A second end() is refused here: the queue's last item is already a QInsEnd.
    refuse_closed(self, "end");
    // A block's commands run on into what follows it in its queue: an end
    // among them would stop the whole program there.
    if (is_block(self) && in_open_queue(self))
        zyv::raise(PyExc_RuntimeError,
                   "end() of a block is refused: the block closes where its with statement ends, or at the next "
                   "command to its queue, and an end in it would stop the whole program inside the block; the "
                   "channel's end() or compile() ends the program");
    py::object last = zyv::getattr(self, ZYV_NAME("last_ins"));
    // last_ins decides, including a block appended last. After play_zero(), end() appends QInsWait
    // then QInsEnd; after wait(), only QInsEnd; after a loop block, a wait first.
    if (!isinstance(last.ptr(), G::QInsWait)) zyv::call_method(self, ZYV_NAME("wait"));
    py::object cls = global(G::QInsEnd);
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), ZYV_NAMES("tag"), {tag.ptr()}));
}

py::object queue_capture(const Call& c) {
    auto a = zyv::bound(c, kQueueCapture);
    PyObject* self = c.self();
    refuse_closed(self, "capture");
    // The width is validated like play_zero's. delay is optional, is checked only for finiteness,
    // and is stored as probe_delay with 0 when omitted.
    check_width(c, kQueueCapture.qualname, a[0], "capture width");
    double delay;
    if (a[1] && number_param(c, kQueueCapture.qualname, "delay", a[1], delay)) refuse_without_float(a[1], delay, "capture delay");
    PyObject* zero = zyv::int_const<0>();
    py::object cls = global(G::QInsCapture);
    py::object tag = fresh_tag(self);
    return append(self, build(cls.ptr(), ZYV_NAMES("tag", "width", "probe_delay"), {tag.ptr(), a[0], or_default(a[1], zero)}));
}

}  // namespace kw
