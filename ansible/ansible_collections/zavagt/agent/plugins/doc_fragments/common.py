# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    """The options every module of zavagt.agent takes: where the tool is and which install home
    it works on. module_defaults for the action group zavagt.agent.zavagt set them once."""

    DOCUMENTATION = r'''
options:
  zavagt_path:
    description:
      - The C(zavagt) program on the managed host; found on the C(PATH) when not given.
    type: path
  home:
    description:
      - The install home on the managed host (C(--home)); C(MORVEXHOME) of the module's
        environment when not given.
    type: path
notes:
  - The options I(zavagt_path) and I(home) can be set once for every module of the collection
    with C(module_defaults) and the action group C(group/zavagt.agent.zavagt).
  - The command line of the tool is not returned; values never stand on it (the tool reads them
    from its standard input).
'''
