#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: zel
short_description: Read a monitoring agent's management-server connection settings
version_added: "0.2.0"
description:
  - Reads the settings with which an agent connects to its management server, through the
    agent's configuration tool, by way of C(zavagt zel) on the managed host.
  - The values of the settings that the agent's metadata makes passwords are masked by the tool.
  - Nothing is changed; the settings are changed with M(zavagt.agent.basic).
author:
  - libzavagt developers (@libzavagt)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - zavagt.agent.common
attributes:
  check_mode:
    support: full
    details: Nothing is changed in any mode.
  diff_mode:
    support: N/A
    details: Nothing is changed.
  platform:
    platforms: posix
options:
  product:
    description: The agent's product code.
    type: str
    required: true
seealso:
  - module: zavagt.agent.basic
'''

EXAMPLES = r'''
- name: Read how the agent reaches its management server
  zavagt.agent.zel:
    product: ux
    home: /opt/agents
  register: zel

- name: Show the server
  ansible.builtin.debug:
    var: zel.settings.HOSTNAME
'''

RETURN = r'''
settings:
  description: The settings, KEY and value, secrets masked.
  returned: success
  type: dict
  sample:
    HOSTNAME: zms1.example.com
    ENCRYPTIONKEY: "********"
secrets:
  description: The keys of the settings whose values are secrets.
  returned: success
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zavagt.agent.plugins.module_utils.zavagt import (
    Zavagt, common_argument_spec)


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(product=dict(type='str', required=True))
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    tool = Zavagt(module)
    dummy, data, dummy = tool.run(['zel', module.params['product'], '--json'])
    module.exit_json(changed=False, settings=data.get('settings') or {},
                     secrets=data.get('secrets') or [])


if __name__ == '__main__':
    main()
