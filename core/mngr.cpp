// The root object and the wiring of its sub-objects.
#include "core/mngr.h"

#include <cstdlib>
#include <cstring>

#include "lib/diag.h"

// Builds a process's root object, resets it in place and frees it. mngr_start makes a root only
// when the slot is empty; mngr_new then allocates it zeroed, creates the sub-objects picked by the
// mask and runs one initialisation pass over them. The mask is kept in the root because the free
// path reads it again to decide what to release.
static const char CELLD_UNIT[] = "obj_mngr";

mngr_t *mn;

namespace {
// Every sub-object record starts with its back pointer to the root.
void set_back_pointer(void *sub, mngr_t *root)
{
    if (sub)
        *static_cast<mngr_t **>(sub) = root;
}
}  // namespace

void __mngr_create_subs(mngr_t *root)
{
    // Unselected sub-objects become null, so users of the root test the pointer: mask 0x11 gives
    // only mdm and sw.
    unsigned m = root->subs_mask;
    root->mdm = (m & MNGR_SUB_MDM) ? modem_new(root) : nullptr;
    root->at = (m & MNGR_SUB_AT) ? at_new(root) : nullptr;
    root->par = (m & MNGR_SUB_PAR) ? param_new(root) : nullptr;
    root->pin = (m & MNGR_SUB_PIN) ? pin_mngr_new(root) : nullptr;
    root->sw = (m & MNGR_SUB_SW) ? switch_mngr_new(root) : nullptr;
    root->dial = (m & MNGR_SUB_DIAL) ? dial_mngr_new(root) : nullptr;
    root->cnn = (m & MNGR_SUB_CNN) ? conn_mngr_new(root) : nullptr;
    root->wan = (m & MNGR_SUB_WAN) ? wan_mngr_new(root) : nullptr;
    DBGOBJ("root %p: subs 0x%x created", (void *)root, m);
}

void mngr_create_subs(mngr_t *root, unsigned mask)
{
    // A root gets its sub-objects once: a second call is ignored even with another mask, so
    // existing pointers are not overwritten.
    if (!root || root->is_daemon || root->subs_created)
        return;
    root->subs_created = 1;
    root->subs_mask = mask;
    __mngr_create_subs(root);
}

void __mngr_init(mngr_t *root)
{
    // The wipe clears the task pids and flags; only the sub-object pointers come back, one at a
    // time. While modem_init runs, root->at and the later ones are still null.
    mngr_t keep = *root;
    memset(root, 0, sizeof *root);
#define MNGR_REINIT(field, init)                 \
    if (keep.field) {                            \
        root->field = keep.field;                \
        set_back_pointer(root->field, root);     \
        init(root->field);                       \
    }
    MNGR_REINIT(mdm, modem_init)
    MNGR_REINIT(at, at_init)
    MNGR_REINIT(par, param_init)
    MNGR_REINIT(pin, pin_mngr_init)
    MNGR_REINIT(sw, switch_mngr_init)
    MNGR_REINIT(dial, dial_mngr_init)
    MNGR_REINIT(cnn, conn_mngr_init)
    MNGR_REINIT(wan, wan_mngr_init)
#undef MNGR_REINIT
}

int mngr_init(mngr_t *root)
{
    if (!root)
        return -1;
    // These three would be lost in the wipe. With a zero mask __mngr_free would release nothing,
    // and with subs_created at 0 a second creation could overwrite live pointers.
    int created = root->subs_created, daemon = root->is_daemon;
    unsigned mask = root->subs_mask;
    __mngr_init(root);
    root->subs_created = created;
    root->is_daemon = daemon;
    root->subs_mask = mask;
    return 0;
}

mngr_t *mngr_new(unsigned mask)
{
    mngr_t *root = static_cast<mngr_t *>(calloc(1, sizeof(mngr_t)));
    if (!root)
        return nullptr;
    mngr_create_subs(root, mask);
    mngr_init(root);
    return root;
}

void __mngr_free(mngr_t *root)
{
    unsigned m = root->subs_mask;
    if ((m & MNGR_SUB_MDM) && root->mdm) modem_free(root->mdm);
    if ((m & MNGR_SUB_AT) && root->at) at_free(root->at);
    if ((m & MNGR_SUB_PAR) && root->par) param_free(root->par);
    if ((m & MNGR_SUB_PIN) && root->pin) pin_mngr_free(root->pin);
    if ((m & MNGR_SUB_SW) && root->sw) switch_mngr_free(root->sw);
    if ((m & MNGR_SUB_DIAL) && root->dial) dial_mngr_free(root->dial);
    if ((m & MNGR_SUB_CNN) && root->cnn) conn_mngr_free(root->cnn);
    if ((m & MNGR_SUB_WAN) && root->wan) wan_mngr_free(root->wan);
}

void mngr_free(mngr_t *root)
{
    if (!root)
        return;
    __mngr_free(root);
    free(root);
}

int mngr_start(mngr_t **where, unsigned mask)
{
    if (!where)
        return -1;
    if (*where)
        return 0;
    *where = mngr_new(mask);
    if (!*where) {
        DBG3G("can not create the manager object");
        CDMG_LINE("can not create the manager object");
        return -1;
    }
    return 0;
}
