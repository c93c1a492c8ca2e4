#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: libzavagt developers
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: validate
short_description: Check a monitoring agent's configuration against its metadata
version_added: "0.2.0"
description:
  - Checks the configuration file of an agent against the agent's metadata (its latest
    deployment descriptor) through C(zavagt config validate) on the managed host, and returns
    what the checks find.
  - The task fails when a check finds an error; warnings are passed on as the task's warnings.
  - An installed agent without a configuration file yet is checked as an empty configuration.
  - Nothing is changed, in check mode or not.
author:
  - libzavagt developers (@libzavagt)
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - zavagt.agent.common
attributes:
  check_mode:
    support: full
    details: The checks run as they would otherwise; nothing is changed in any mode.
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
  suffix:
    description: The configuration file's suffix, for agents that keep more than one file.
    type: str
seealso:
  - module: zavagt.agent.config
  - module: zavagt.agent.agent_info
'''

EXAMPLES = r'''
- name: The configuration holds no error
  zavagt.agent.validate:
    product: ux
    home: /opt/agents
'''

RETURN = r'''
file:
  description: The configuration file checked.
  returned: success
  type: str
  sample: /opt/agents/config/web01_ux.cfg
findings:
  description: What the checks found, errors and warnings, each with C(severity), C(code),
    C(instance), C(section), C(id), C(key) and C(message).
  returned: always
  type: list
  elements: dict
error:
  description: The tool's error (C(code) C(Invalid) when the checks found an error).
  returned: failure
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zavagt.agent.plugins.module_utils.zavagt import (
    Zavagt, common_argument_spec)


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        product=dict(type='str', required=True),
        suffix=dict(type='str'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    p = module.params
    args = ['config', 'validate', p['product'], '--json']
    if p['suffix']:
        args += ['-s', p['suffix']]
    tool = Zavagt(module)
    dummy, data, dummy = tool.run(args)
    tool.report(data)
    module.exit_json(changed=False, file=data.get('file'), findings=data.get('findings') or [])


if __name__ == '__main__':
    main()
