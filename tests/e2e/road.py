"""The main road a user walks, shared by the road test and its benchmark: one `Road` carries the
running application, the files the road makes and what the vault should hold, and each step is a
function of it."""

import os
import tempfile

import tessarn_e2e as e2e


class Road:
    def __init__(self, app, folder=None):
        self.app = app
        self.lang = app.lang
        self.scheme = app.scheme
        self.folder = folder or tempfile.mkdtemp(prefix="tessarn-road-")
        self.password = "road master pw 1"
        self.linked_path = None  # the linked vault file, once linked
        self.entries = {}        # title -> {field: value} the vault should hold
        self._step = 0

    def t(self, english, spanish):
        """The text the user sees in the running language."""
        return spanish if self.lang == "es" else english

    def shot(self, name):
        """A screenshot per step, numbered in the order the road takes them."""
        self._step += 1
        return self.app.shot(f"{self._step:02d}-{name}")

    def path(self, name):
        return os.path.join(self.folder, name)


__all__ = ["Road", "e2e"]
